#pragma once
// Scripted test audio for the generated recogniser model: tone bursts at the
// model's four frequencies and silence, 16 kHz mono, and its WAV file.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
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

// 16-bit PCM WAV at 16 kHz mono.
inline void write_wav(const std::filesystem::path& path, const std::vector<float>& samples) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const std::uint32_t bytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(bytes);
  for (float s : samples) {
    const auto v = static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f));
    out.write(reinterpret_cast<const char*>(&v), 2);
  }
}

}  // namespace asr_test
