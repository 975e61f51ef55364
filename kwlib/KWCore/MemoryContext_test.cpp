/*
 * Checks the byte accounting of context trees, mostly by reading the counter of a root's tracking
 * node or of the default context before and after each step. The expected figures are built from
 * S, the starting count of a node, plus the requested size and 4 for each live block. Further
 * cases cover threads sharing the default counter, alignment, self-parented contexts, delegates
 * and refused sizes.
 */
#include "KWCore/MemoryContext.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t S = TRACKING_NODE_BLOCK_SIZE;

// The cast holds only for a tree headed by a tracking node, so it must not be given a context that
// is its own parent.
TrackingMemoryContextClass* Node_Of(MemoryContextClass& context) {
  return static_cast<TrackingMemoryContextClass*>(Find_Root_Context(&context));
}

// Each test starts and ends without a default context.
class MemoryContextTest : public ::testing::Test {
 protected:
  void SetUp() override { Destroy_Default_Memory_Context(); }
  // Runs after the test body's contexts are gone, so their nodes have already taken S off the
  // default counter.
  void TearDown() override { Destroy_Default_Memory_Context(); }
};

TEST_F(MemoryContextTest, RootCountsThroughItsChildren) {
  MemoryContextClass root;
  MemoryContextClass child(&root);
  TrackingMemoryContextClass* node = Node_Of(root);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->Get_Owner(), &root);
  EXPECT_EQ(node->Get_Byte_Count(), S);

  void* block = Context_Allocate(100, &child);
  ASSERT_NE(block, nullptr);
  // The 100 bytes requested count as 104 with the size word.
  EXPECT_EQ(node->Get_Byte_Count(), S + 104);
  std::memset(block, 0xAB, 100);
  Context_Free(&root, block);  // any context of the tree frees it
  EXPECT_EQ(node->Get_Byte_Count(), S);
}

TEST_F(MemoryContextTest, RootMadeWithoutDefaultCreatesItAndCountsS) {
  ASSERT_EQ(Get_Default_Memory_Context(), nullptr);
  {
    MemoryContextClass root;
    TrackingMemoryContextClass* default_context = Get_Default_Memory_Context();
    ASSERT_NE(default_context, nullptr);
    EXPECT_EQ(default_context->Get_Byte_Count(), S);
    {
      // Passing the default context does not make a child: the constructor builds a second node,
      // so the default counter rises from S to 2 * S.
      MemoryContextClass second(default_context);  // the default as parent: another root
      EXPECT_NE(Node_Of(second), Node_Of(root));
      EXPECT_EQ(default_context->Get_Byte_Count(), 2 * S);
    }
    EXPECT_EQ(default_context->Get_Byte_Count(), S);
  }
  // The default context outlives the roots that caused its creation, and its counter falls back to
  // zero.
  EXPECT_EQ(Get_Default_Memory_Context()->Get_Byte_Count(), 0u);
}

TEST_F(MemoryContextTest, DefaultContextIsMadeOnce) {
  Create_Default_Memory_Context();
  TrackingMemoryContextClass* first = Get_Default_Memory_Context();
  Create_Default_Memory_Context();
  EXPECT_EQ(Get_Default_Memory_Context(), first);
  EXPECT_EQ(first->Get_Byte_Count(), 0u);
  EXPECT_EQ(first->Get_Owner(), nullptr);
}

TEST_F(MemoryContextTest, DefaultCounterKeepsEveryCountAcrossThreads) {
  // Blocks allocated through the default context and roots made and destroyed all move
  // the default context's counter, from several threads at once.
  Create_Default_Memory_Context();
  TrackingMemoryContextClass* default_context = Get_Default_Memory_Context();
  const uint64_t start = default_context->Get_Byte_Count();
  constexpr int kRounds = 20000;
  constexpr int kThreadsOfEachKind = 2;
  std::atomic<int> ready{0};
  // Holds each thread until all four have started, so that their loops overlap and contend for the
  // counter.
  auto wait_for_all = [&ready] {
    ready.fetch_add(1);
    while (ready.load() < 2 * kThreadsOfEachKind) std::this_thread::yield();
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreadsOfEachKind; ++t) {
    threads.emplace_back([&] {
      wait_for_all();
      for (int i = 0; i < kRounds; ++i) {
        // Sizes run from 24 to 30, so 28 to 34 is added and removed each round; a lost update
        // would leave a remainder at the end.
        void* block = Context_Allocate(size_t(24 + i % 7), default_context);
        Context_Free(default_context, block);
      }
    });
    threads.emplace_back([&] {
      wait_for_all();
      for (int i = 0; i < kRounds; ++i) {
        // Each round adds S to the default counter and takes it off again. The 8-byte block moves
        // only this root's own plain counter, which no other thread touches.
        MemoryContextClass root;
        Context_Free(&root, Context_Allocate(8, &root));
      }
    });
  }
  // Joining before the final read makes every thread's relaxed updates visible to it.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(default_context->Get_Byte_Count(), start);
}

TEST_F(MemoryContextTest, ChildrenOfChildrenShareTheNode) {
  MemoryContextClass root;
  MemoryContextClass child(&root);
  MemoryContextClass grandchild(&child);
  EXPECT_EQ(Find_Root_Context(&grandchild), Find_Root_Context(&root));
  void* block = Context_Allocate(1, &grandchild);
  // One byte requested through the grandchild counts as 5 on the shared node.
  EXPECT_EQ(Node_Of(root)->Get_Byte_Count(), S + 5);
  Context_Free(&child, block);
  EXPECT_EQ(Node_Of(root)->Get_Byte_Count(), S);
}

TEST_F(MemoryContextTest, DestroyingAChildKeepsTheNode) {
  MemoryContextClass root;
  const uint64_t default_count = Get_Default_Memory_Context()->Get_Byte_Count();
  { MemoryContextClass child(&root); }
  EXPECT_EQ(Node_Of(root)->Get_Owner(), &root);
  EXPECT_EQ(Get_Default_Memory_Context()->Get_Byte_Count(), default_count);
}

TEST_F(MemoryContextTest, BlocksAre16ByteAligned) {
  MemoryContextClass root;
  MemoryContextClass child(&root);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(Node_Of(root)) % 16, 0u);
  std::vector<void*> blocks;
  uint64_t expected = S;
  // Seventeen sizes from 0 to 592. The zero-size request must also give a block, counted as 4, and
  // the total comes to S + 5100.
  for (size_t size = 0; size <= 600; size += 37) {
    blocks.push_back(Context_Allocate(size, &child));
    ASSERT_NE(blocks.back(), nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks.back()) % 16, 0u) << size;
    expected += size + 4;
  }
  EXPECT_EQ(Node_Of(root)->Get_Byte_Count(), expected);
  for (void* block : blocks) Context_Free(&child, block);
  EXPECT_EQ(Node_Of(root)->Get_Byte_Count(), S);
}

TEST_F(MemoryContextTest, FindRootStopsAtASelfParentAndNull) {
  EXPECT_EQ(Find_Root_Context(nullptr), nullptr);

  // A context whose parent is itself ends every chain through it.
  MemoryContextClass root;
  // Passing the object's own address before it is built works because the constructor only stores
  // it and compares it while looking for the root.
  MemoryContextClass self(&self);
  MemoryContextClass below(&self);
  EXPECT_EQ(Find_Root_Context(&self), &self);
  EXPECT_EQ(Find_Root_Context(&below), &self);
  // A plain root counts nothing but still serves blocks.
  void* block = Context_Allocate(8, &below);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
  Context_Free(&below, block);
  // The self-parented tree is separate, so its block leaves this node's count unchanged.
  EXPECT_EQ(Node_Of(root)->Get_Byte_Count(), S);
}

TEST_F(MemoryContextTest, DelegateServesTheNodesBlocks) {
  struct CountingContext : MemoryContextClass {
    using MemoryContextClass::MemoryContextClass;
    void* Allocate(size_t size) override {
      ++Allocations;
      return MemoryContextClass::Allocate(size);
    }
    void Free(void* block) override {
      ++Frees;
      MemoryContextClass::Free(block);
    }
    int Allocations = 0, Frees = 0;
  };
  CountingContext delegate(nullptr);
  // The delegate switches inline service off, so requests reach the overrides below through the
  // virtual calls. With no owner and itself as root, the node can live on the stack and is never
  // released as a heap block.
  TrackingMemoryContextClass node(nullptr, &delegate, 0);
  void* block = Context_Allocate(10, &node);
  EXPECT_EQ(delegate.Allocations, 1);
  // The delegate is asked for 26 bytes, 10 plus the 16-byte offset, but the node counts 14.
  EXPECT_EQ(node.Get_Byte_Count(), 14u);
  Context_Free(&node, block);
  EXPECT_EQ(delegate.Frees, 1);
  EXPECT_EQ(node.Get_Byte_Count(), 0u);

  // A child of the node takes the same way.
  MemoryContextClass child(&node);
  block = Context_Allocate(20, &child);
  EXPECT_EQ(delegate.Allocations, 2);
  EXPECT_EQ(node.Get_Byte_Count(), 24u);
  Context_Free(&child, block);
  EXPECT_EQ(delegate.Frees, 2);
  EXPECT_EQ(node.Get_Byte_Count(), 0u);
}

TEST_F(MemoryContextTest, OversizedRequestGivesNull) {
  MemoryContextClass root;
  // Adding 4 to this size would wrap a 32-bit size word to 3. The request is refused before the
  // root is asked for memory, so the count stays at S.
  EXPECT_EQ(Context_Allocate(size_t(UINT32_MAX), &root), nullptr);
  EXPECT_EQ(Node_Of(root)->Get_Byte_Count(), S);
  Context_Free(&root, nullptr);
}

}  // namespace
