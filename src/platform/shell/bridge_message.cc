#include "internal/bridge_message.h"

#include <vector>

namespace shell::internal {
namespace {

using json = nlohmann::json;

// Builds the value level by level, with its own stack instead of the call
// stack; a container below max_depth is skipped to its end (only a counter
// goes down there) and the text is marked too deep.
class BoundedBuilder {
 public:
  explicit BoundedBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  json root;
  bool too_deep = false;

  bool null() { return value(json(nullptr)); }
  bool boolean(bool v) { return value(json(v)); }
  bool number_integer(json::number_integer_t v) { return value(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return value(json(v)); }
  bool number_float(json::number_float_t v, const std::string&) { return value(json(v)); }
  bool string(std::string& v) { return value(json(std::move(v))); }
  bool binary(json::binary_t&) { return value(json(nullptr)); }  // never produced by text input
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    if (skipped_ == 0) key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  json* place(json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    // A repeated key keeps the last value, as the library's own reader does.
    json& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }
  bool value(json v) {
    if (skipped_ == 0) place(std::move(v));
    return true;
  }
  bool open(json container) {
    // Elements of the open containers never move: only the innermost one grows.
    if (skipped_ > 0 || stack_.size() >= max_depth_) {
      ++skipped_;
      too_deep = true;
      return true;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    if (skipped_ > 0) {
      --skipped_;
    } else {
      stack_.pop_back();
    }
    return true;
  }

  std::size_t max_depth_;
  std::vector<json*> stack_;
  std::size_t skipped_ = 0;
  std::string key_;
};

}  // namespace

BridgeMessage parse_bridge_message(std::string_view text) {
  BridgeMessage out;
  BoundedBuilder builder(kMaxMessageDepth);
  // The library's reader keeps its own state stack; only the builder above
  // decides what becomes a value.
  if (!json::sax_parse(text, &builder, json::input_format_t::json, true, false)) return out;
  json& msg = builder.root;
  if (!msg.is_object()) return out;
  auto id = msg.find("id");
  auto cmd = msg.find("cmd");
  if (id == msg.end() || !id->is_number_unsigned() || cmd == msg.end() || !cmd->is_string()) return out;
  out.id = id->get<std::uint64_t>();
  out.cmd = cmd->get<std::string>();
  if (builder.too_deep) {
    out.refusal = "message refused: nested deeper than " + std::to_string(kMaxMessageDepth) + " levels";
    return out;
  }
  if (auto args = msg.find("args"); args != msg.end()) out.args = std::move(*args);
  return out;
}

}  // namespace shell::internal
