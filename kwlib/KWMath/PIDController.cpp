/*
 * Samples go into the ring, and each query recomputes its answer from it, so no running sum can
 * drift and a change to the gains or Time_Step shows in the next call. Get_Output builds its terms
 * from the same helpers as the single queries.
 */
#include "KWMath/PIDController.h"

PIDControllerClass::PIDControllerClass(uint64_t interval, uint32_t count)
    : Time_Step(float(double(interval) * 0.001)), History(count, 0.0f) {}

void PIDControllerClass::Add_Sample(float error) {
  if (History.empty()) return;
  Current = uint32_t((uint64_t(Current) + 1) % History.size());
  History[Current] = error;
}

float PIDControllerClass::Get_Error() const { return History.empty() ? 0.0f : History[Current]; }

uint32_t PIDControllerClass::Previous() const {
  const uint64_t n = History.size();
  // Adding n before the subtraction keeps index 0 from wrapping below zero: with n = 3, (0 + 3 -
  // 1) % 3 = 2. The modulo needs n > 0, so callers return early on an empty ring.
  return uint32_t((uint64_t(Current) + n - 1) % n);
}

float PIDControllerClass::Sum() const {
  float sum = 0.0f;
  for (float value : History) sum += value;
  return sum;
}

float PIDControllerClass::Derivative_Term(float e) const {
  if (Time_Step == 0.0f) return 0.0f;
  return (e - History[Previous()]) / Time_Step;
}

float PIDControllerClass::Get_Derivative() const {
  if (History.empty()) return 0.0f;
  return Derivative_Term(History[Current]);
}

float PIDControllerClass::Get_Integral() const { return Time_Step * Sum(); }

float PIDControllerClass::Get_Output() const {
  if (History.empty()) return 0.0f;
  const float e = History[Current];
  const float proportional = Kp * e;
  const float integral = Ki * (Time_Step * Sum());
  const float derivative = Kd * Derivative_Term(e);
  return (proportional + integral) + derivative;
}
