/*
 * Decides which commands a window may call and which events it may listen to. grants collects the
 * allow entries whose window patterns match, unless a matching deny entry empties the result.
 * may_listen takes the grants for the listen command and holds the event against each scope they
 * name. Refusal is the default: no grant, an unknown scope or no scope at all answers false.
 */
#include "platform/shell/shell.h"

namespace shell {
namespace {

// Glob with '*' only: the patterns are window labels and event families.
bool glob_match(std::string_view pattern, std::string_view text) {
  // star and mark remember the last asterisk and where the text it covers ends; a mismatch
  // lengthens that text by one. "a*c" on "abcc" tries "", "b" and then "bc", which matches.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool matches_any(const std::vector<std::string>& patterns, std::string_view window) {
  for (const auto& p : patterns) {
    if (glob_match(p, window)) return true;
  }
  return false;
}

bool scope_value_matches(const nlohmann::json& rule, std::string_view event) {
  if (!rule.is_object()) return false;
  auto it = rule.find("event");
  return it != rule.end() && it->is_string() && glob_match(it->get<std::string>(), event);
}

}  // namespace

std::vector<const PermissionEntry*> Permissions::grants(std::string_view command,
                                                        std::string_view window) const {
  std::vector<const PermissionEntry*> out;
  auto denied_it = denied.find(std::string(command));
  if (denied_it != denied.end()) {
    for (const auto& e : denied_it->second) {
      if (matches_any(e.windows, window)) return {};
    }
  }
  auto it = allowed.find(std::string(command));
  if (it == allowed.end()) return out;
  for (const auto& e : it->second) {
    // The pointers lead into allowed, so they are good only until that map changes.
    if (matches_any(e.windows, window)) out.push_back(&e);
  }
  return out;
}

bool Permissions::may_listen(std::string_view window, std::string_view event) const {
  auto entries = grants("plugin:event|listen", window);
  if (entries.empty()) return false;
  bool scoped = false;
  for (const auto* e : entries) {
    if (!e->scope) continue;
    scoped = true;
    auto s = scopes.find(*e->scope);
    if (s == scopes.end()) return false;
    for (const auto& rule : s->second.deny) {
      if (scope_value_matches(rule, event)) return false;
    }
    bool allowed_here = false;
    for (const auto& rule : s->second.allow) {
      if (scope_value_matches(rule, event)) allowed_here = true;
    }
    // Scopes narrow each other: with two scoped grants, the event must pass both.
    if (!allowed_here) return false;
  }
  // An unscoped grant alone would let a page listen to anything; the event
  // families are only pinned down by a scope, so one is required.
  return scoped;
}

}  // namespace shell
