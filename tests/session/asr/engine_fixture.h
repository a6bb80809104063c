#pragma once
// Running the engine over scripted audio.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "session/asr/asr.h"

namespace asr {

inline const std::string kModelDir = QM_ASR_TEST_DIR "/model";
inline const std::string kLongChunkModelDir = QM_ASR_TEST_DIR "/model-chunk48";

inline AsrConfig model_config(EndpointConfig ep = {}, const std::string& dir = kModelDir) {
  AsrConfig c;
  c.model_dir = dir;
  c.endpoint = ep;
  return c;
}

// Feeds `audio` in blocks of `block` samples (the last may be shorter), then
// flushes; returns every segment in emission order.
inline std::vector<transcript::Segment> run_engine(const std::vector<float>& audio, std::size_t block,
                                                   EndpointConfig ep, const std::string& dir = kModelDir,
                                                   bool flush = true) {
  OnlineTransducerEngine e;
  auto ok = e.init(model_config(ep, dir));
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().text());
  std::vector<transcript::Segment> all;
  if (!ok) return all;
  for (std::size_t i = 0; i < audio.size(); i += block) {
    auto out = e.feed(std::span<const float>(audio).subspan(i, std::min(block, audio.size() - i)));
    EXPECT_TRUE(out);
    if (out) all.insert(all.end(), out->begin(), out->end());
  }
  if (flush) {
    auto out = e.flush();
    EXPECT_TRUE(out);
    if (out) all.insert(all.end(), out->begin(), out->end());
  }
  return all;
}

}  // namespace asr
