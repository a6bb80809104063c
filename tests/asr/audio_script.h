#pragma once
// Scripted test audio for the generated recogniser model: tone bursts at the
// model's four frequencies and silence, 16 kHz mono.

#include <cmath>
#include <cstddef>
#include <vector>

namespace asr_test {

// The generated model's words: a burst of each tone gives one word when it ends.
inline constexpr double kHello = 300, kWorld = 1100, kNihao = 2700, kAgain = 5500;

struct Piece {
  double hz;  // 0 = silence
  int ms;
};

inline std::vector<float> render(const std::vector<Piece>& script, float amplitude = 0.3f) {
  constexpr double kRate = 16000;
  constexpr double kPi = 3.14159265358979323846;
  std::vector<float> out;
  for (const auto& p : script) {
    const std::size_t n = static_cast<std::size_t>(p.ms) * 16;
    const std::size_t fade = 160;  // 10 ms ramps keep the bursts' spectra clean
    for (std::size_t i = 0; i < n; ++i) {
      if (p.hz == 0) {
        out.push_back(0.0f);
        continue;
      }
      double gain = 1.0;
      if (i < fade) gain = static_cast<double>(i) / fade;
      if (n - i < fade) gain = static_cast<double>(n - i) / fade;
      out.push_back(static_cast<float>(amplitude * gain * std::sin(2 * kPi * p.hz * static_cast<double>(i) / kRate)));
    }
  }
  return out;
}

}  // namespace asr_test
