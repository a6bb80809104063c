/*
 * Writes a model folder with pseudo-random weights: model.bin, config.json and
 * shared_vocabulary.json. write_random_model() fills a Writer with named entries and aliases, and
 * Writer::write() then puts them out in name order, in the record layout that ModelFile::read()
 * expects from version 4 on. The weights share one generator and are drawn in call order, so the
 * same seed and shape give the same numbers, while adding or moving a drawing call changes the
 * weights drawn after it.
 */
#include "nmt/engine/internal/random_model.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "nmt/engine/internal/model_file.h"

namespace nmt::internal {
namespace {

// A xorshift generator. The state must not be 0, because each shift and xor would leave it at 0
// for good.
struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // Uniform in [-1, 1).
  float uniform() { return static_cast<float>(next() >> 40) / static_cast<float>(1 << 23) - 1.f; }
};

// bytes is the payload as it lies in host memory and goes to the file unchanged; its length must
// match the shape and type, or the reader refuses the variable.
struct Entry {
  DType dtype;
  std::vector<uint32_t> shape;
  std::vector<char> bytes;
};

class Writer {
 public:
  explicit Writer(Rng& rng, bool int8) : rng_(rng), int8_(int8) {}

  void weight(const std::string& name, size_t out, size_t in) {
    // Uniform values within this bound have a variance of bound * bound / 3 = 1 / in, so a row's
    // dot product with unit-variance input keeps a variance of about 1 whatever the width.
    const float bound = std::sqrt(3.f / static_cast<float>(in));
    if (int8_) {
      Entry w{DType::I8, {uint32_t(out), uint32_t(in)}, std::vector<char>(out * in)};
      // The cast truncates towards zero, so the values run from -127 to 126 and -128 does not
      // occur.
      for (auto& b : w.bytes) b = static_cast<char>(static_cast<int>(rng_.uniform() * 127.f));
      // Weights are read back as q / scale. With in = 12 the bound is 0.5 and the scale 254, so q
      // = -127 stands for -0.5. The format wants one scale per output row, hence the repeated
      // value.
      std::vector<float> scale(out, 127.f / bound);
      entries_[name] = std::move(w);
      floats(name + "_scale", {uint32_t(out)}, scale);
    } else {
      std::vector<float> v(out * in);
      for (auto& x : v) x = rng_.uniform() * bound;
      floats(name, {uint32_t(out), uint32_t(in)}, v);
    }
  }
  void linear(const std::string& scope, size_t out, size_t in) {
    weight(scope + "/weight", out, in);
    std::vector<float> b(out);
    for (auto& x : b) x = 0.05f * rng_.uniform();
    floats(scope + "/bias", {uint32_t(out)}, b);
  }
  // Gains close to 1 and offsets close to 0 keep the layer near a plain normalisation. The two are
  // drawn in turn, so splitting the loop would change the weights.
  void norm(const std::string& scope, size_t d) {
    std::vector<float> g(d), b(d);
    for (size_t i = 0; i < d; ++i) {
      g[i] = 1.f + 0.05f * rng_.uniform();
      b[i] = 0.05f * rng_.uniform();
    }
    floats(scope + "/gamma", {uint32_t(d)}, g);
    floats(scope + "/beta", {uint32_t(d)}, b);
  }
  void floats(const std::string& name, std::vector<uint32_t> shape, const std::vector<float>& v) {
    Entry e{DType::F32, std::move(shape), std::vector<char>(v.size() * 4)};
    std::memcpy(e.bytes.data(), v.data(), e.bytes.size());
    entries_[name] = std::move(e);
  }
  // T must have the size that dtype stands for, since sizeof(T) bytes are stored. The shape is []
  // or [1], and both count as one element when read.
  template <class T>
  void scalar(const std::string& name, DType dtype, T value) {
    Entry e{dtype, {}, std::vector<char>(sizeof(T))};
    if (as_arrays_) e.shape = {1};
    std::memcpy(e.bytes.data(), &value, sizeof(T));
    entries_[name] = std::move(e);
  }
  void alias(const std::string& from, const std::string& to) { aliases_[from] = to; }
  // Affects only the scalars added after the call.
  void scalars_as_arrays(bool on) { as_arrays_ = on; }

  tl::expected<void, Error> write(const std::filesystem::path& path, const RandomModelShape& s) {
    std::ofstream out(path, std::ios::binary);
    if (!out) return tl::unexpected(Error{"cannot write " + path.string()});
    auto u8 = [&](uint8_t v) { out.put(static_cast<char>(v)); };
    auto u16 = [&](uint16_t v) { for (int i = 0; i < 2; ++i) u8(uint8_t(v >> (8 * i))); };
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) u8(uint8_t(v >> (8 * i))); };
    auto str = [&](const std::string& t) {
      // The length includes the NUL written below, so "abc" is announced as 4.
      u16(uint16_t(t.size() + 1));
      out.write(t.data(), std::streamsize(t.size()));
      u8(0);
    };
    u32(s.binary_version);
    str(s.spec);
    u32(7);
    // The count is written before the entries, so the filter runs first. An empty s.keep keeps
    // everything; aliases are not filtered and may name a variable that was left out.
    std::vector<const std::pair<const std::string, Entry>*> kept;
    for (const auto& e : entries_)
      if (!s.keep || s.keep(e.first)) kept.push_back(&e);
    u32(uint32_t(kept.size()));
    for (const auto* e : kept) {
      str(e->first);
      u8(uint8_t(e->second.shape.size()));
      for (uint32_t d : e->second.shape) u32(d);
      u8(static_cast<uint8_t>(e->second.dtype));
      u32(uint32_t(e->second.bytes.size()));
      out.write(e->second.bytes.data(), std::streamsize(e->second.bytes.size()));
    }
    u32(uint32_t(aliases_.size()));
    for (const auto& [from, to] : aliases_) {
      str(from);
      str(to);
    }
    // Closing flushes the buffer, so a write that fails late still shows in the stream state
    // tested next.
    out.close();
    if (!out) return tl::unexpected(Error{"cannot write " + path.string()});
    return {};
  }

 private:
  Rng& rng_;
  bool int8_;
  bool as_arrays_ = false;
  std::map<std::string, Entry> entries_;
  std::map<std::string, std::string> aliases_;
};

}  // namespace

tl::expected<void, Error> write_random_model(const std::filesystem::path& folder,
                                             const RandomModelShape& s) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return tl::unexpected(Error{"cannot create " + folder.string() + ": " + ec.message()});
  // Seed 0 starts the generator at 1 instead of 0, the state it could not leave.
  Rng rng{s.seed * 0x9E3779B97F4A7C15ull + 1};
  Writer w(rng, s.int8);
  w.scalars_as_arrays(s.scalars_as_arrays);
  const size_t d = s.model_dim;
  for (size_t i = 0; i < s.encoder_layers; ++i) {
    const std::string p = "encoder/layer_" + std::to_string(i);
    // Queries, keys and values share one fused projection, hence 3 * d outputs; the decoder's
    // linear_1 over the source makes keys and values only, hence 2 * d.
    w.linear(p + "/self_attention/linear_0", 3 * d, d);
    w.linear(p + "/self_attention/linear_1", d, d);
    w.norm(p + "/self_attention/layer_norm", d);
    w.linear(p + "/ffn/linear_0", s.ffn_dim, d);
    w.linear(p + "/ffn/linear_1", d, s.ffn_dim);
    w.norm(p + "/ffn/layer_norm", d);
  }
  for (size_t i = 0; i < s.decoder_layers; ++i) {
    const std::string p = "decoder/layer_" + std::to_string(i);
    w.linear(p + "/self_attention/linear_0", 3 * d, d);
    w.linear(p + "/self_attention/linear_1", d, d);
    w.norm(p + "/self_attention/layer_norm", d);
    w.linear(p + "/attention/linear_0", d, d);
    w.linear(p + "/attention/linear_1", 2 * d, d);
    w.linear(p + "/attention/linear_2", d, d);
    w.norm(p + "/attention/layer_norm", d);
    w.linear(p + "/ffn/linear_0", s.ffn_dim, d);
    w.linear(p + "/ffn/linear_1", d, s.ffn_dim);
    w.norm(p + "/ffn/layer_norm", d);
  }
  // One table serves as source embeddings, target embeddings and output projection. The aliases
  // name only the weight; find() carries them over to its "_scale".
  w.weight("decoder/embeddings/weight", s.vocabulary, d);
  w.alias("encoder/embeddings_0/weight", "decoder/embeddings/weight");
  w.alias("decoder/projection/weight", "decoder/embeddings/weight");
  std::vector<float> pe(s.positions * d);
  // Sines fill the first half of a row and cosines the second. With d = 4, position 1 has angles 1
  // and 0.01, giving sin 1, sin 0.01, cos 1, cos 0.01. An odd d leaves the last column 0.
  for (size_t p = 0; p < s.positions; ++p)
    for (size_t j = 0; j < d / 2; ++j) {
      const double angle = double(p) / std::pow(10000.0, 2.0 * double(j) / double(d));
      pe[p * d + j] = float(std::sin(angle));
      pe[p * d + d / 2 + j] = float(std::cos(angle));
    }
  w.floats("decoder/position_encodings/encodings", {uint32_t(s.positions), uint32_t(d)}, pe);
  w.alias("encoder/position_encodings/encodings", "decoder/position_encodings/encodings");
  for (const char* scope : {"encoder", "decoder"}) {
    const std::string p = scope;
    w.scalar<int16_t>(p + "/num_heads", DType::I16, int16_t(s.heads));
    w.scalar<int8_t>(p + "/pre_norm", DType::I8, 0);
    // Transformer::bind reads activation 2 as Swish.
    w.scalar<int8_t>(p + "/activation", DType::I8, 2);
    w.scalar<float>(p + "/scale_embeddings", DType::F32, std::sqrt(float(d)));
  }
  w.scalar<int8_t>("decoder/start_from_zero_embedding", DType::I8, 1);
  // Added last, so an attribute given here replaces an entry of the same name set above.
  for (const auto& [name, value] : s.float_attributes) w.scalar<float>(name, DType::F32, value);
  auto written = w.write(folder / "model.bin", s);
  if (!written) return written;

  std::ofstream config(folder / "config.json");
  config << "{\"add_source_bos\": false, \"add_source_eos\": false, \"bos_token\": \"<s>\", "
            "\"decoder_start_token\": \"</s>\", \"eos_token\": \"</s>\", "
            "\"layer_norm_epsilon\": null, \"unk_token\": \"<unk>\"}\n";
  std::ofstream vocab(folder / "shared_vocabulary.json");
  // The position in this list is the token id: 0 is the end token, 1 the unknown token, and the
  // numbered tokens start at 2 to match their ids.
  vocab << "[\"</s>\", \"<unk>\"";
  for (size_t i = 2; i < s.vocabulary; ++i) vocab << ", \"\xE2\x96\x81t" << i << "\"";
  vocab << "]\n";
  if (!config || !vocab) return tl::unexpected(Error{"cannot write " + folder.string()});
  return {};
}

}  // namespace nmt::internal
