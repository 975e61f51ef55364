// PIDControllerClass: proportional-integral-derivative output from a fixed ring of error
// samples taken every Time_Step seconds.
//
// Add_Sample advances Current before storing, so the first sample lands at index 1. The
// previous sample is the one before Current in ring order (the last entry when Current
// is 0). The integral is Time_Step times the sum of the whole ring (a sliding window),
// summed in single precision from index 0.
//
// A ring of 0 entries answers 0 from every query and ignores Add_Sample; a Time_Step of
// 0 makes the derivative (and the output's derivative term) 0.
//
// Thread safety: one thread at a time per controller.
#pragma once

#include <cstdint>
#include <vector>


class PIDControllerClass {
 public:
  // interval in milliseconds; count entries of 0.
  PIDControllerClass(uint64_t interval, uint32_t count);

  void Add_Sample(float error);
  float Get_Error() const;
  float Get_Derivative() const;
  float Get_Integral() const;
  float Get_Output() const;

  uint32_t Get_Current() const { return Current; }
  const std::vector<float>& Get_History() const { return History; }

  float Kp = 0.0f;
  float Ki = 0.0f;
  float Kd = 0.0f;
  float Time_Step = 0.0f;

 private:
  uint32_t Previous() const;
  float Sum() const;
  float Derivative_Term(float e) const;

  uint32_t Current = 0;
  std::vector<float> History;
};
