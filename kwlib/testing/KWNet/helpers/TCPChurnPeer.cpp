// kw_tcp_churn_peer: the soak's connect-churn leg (scripts/soak.sh). A TCP listener on
// 127.0.0.1 whose owner falls behind on purpose, against peers that connect and close
// 500 times a second (every 4th sending half a record, every 8th ending with a reset).
//
//   kw_tcp_churn_peer <seconds> <iocp|event>
//       rounds until the time is up: 5 s of churn with the owner's passes delayed by
//       20 ms and, once per round, by 2 s; then a sound client, which must be served
//       within 5 s. Answers one line per round ("round <n> served <ms>" or "round <n>
//       not served") and at the end "churn <mode> rounds <n> served <n> peak-growth
//       <kB>" (resident memory above what it was after the first round). Exit code 0 when
//       every sound client was served.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "KWCore/LibraryInit.h"
#include "testing/KWNet/NetTestSupport.h"
#include "testing/KWNet/TCPChurn.h"

namespace {

constexpr int32_t CHURN_PER_SECOND = 500;
constexpr int32_t CHURN_SECONDS = 5;
constexpr auto SOUND_CLIENT_LIMIT = std::chrono::seconds(5);

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[2], "iocp") != 0 && std::strcmp(argv[2], "event") != 0)) {
    std::fprintf(stderr, "usage: kw_tcp_churn_peer <seconds> <iocp|event>\n");
    return 2;
  }
  Ensure_Library_Initialized();
  const int64_t seconds = std::atoll(argv[1]);
  const bool iocp = std::strcmp(argv[2], "iocp") == 0;
  net_test::Use_Loopback_Only();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);

  tcp_churn::ChurnOwner owner;
  if (!owner.Start(iocp)) {
    std::printf("failed to listen\n");
    return 1;
  }
  int32_t rounds = 0;
  int32_t served = 0;
  long base = 0;
  do {
    ++rounds;
    int32_t passes = 0;
    owner.Delay = [&] { std::this_thread::sleep_for(std::chrono::milliseconds(passes++ == 5 ? 2000 : 20)); };
    {
      tcp_churn::ChurnClients churn(owner.Port(), CHURN_PER_SECOND * CHURN_SECONDS, CHURN_PER_SECOND);
      while (!churn.Done()) owner.Pass();
    }
    owner.Delay = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
    const auto waited = tcp_churn::Serve_Sound_Client(owner, iocp, SOUND_CLIENT_LIMIT);
    if (waited) {
      ++served;
      std::printf("round %d served %lld\n", rounds,
                  (long long)std::chrono::duration_cast<std::chrono::milliseconds>(*waited).count());
    } else {
      std::printf("round %d not served\n", rounds);
    }
    std::fflush(stdout);
    // The first round sets the level: buffers and pools grown once stay.
    if (rounds == 1) {
      base = tcp_churn::Resident_KiB();
      owner.PeakKiB = base;
    }
  } while (std::chrono::steady_clock::now() < end);
  std::printf("churn %s rounds %d served %d peak-growth %ld\n", iocp ? "iocp" : "event", rounds, served,
              owner.PeakKiB - base);
  return served == rounds ? 0 : 1;
}
