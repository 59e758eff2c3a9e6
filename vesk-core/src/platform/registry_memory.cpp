/*
 * Builds a tree of shared nodes from the set-up calls and answers registry reads from it. Each
 * set-up call walks from one of the two roots through make_path, which creates what is absent, and
 * then changes the node it lands on. Reading starts in open, which wraps the root in a temporary
 * MemoryKey and lets open_subkey walk the path without creating anything. An open key shares its
 * node with the tree, so it sees later changes and stays usable after the registry is gone. There
 * is no locking, so changes and reads must not overlap across threads.
 */
#include "platform/registry_memory.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace vesk::platform {

struct MemoryRegistry::Node {
  std::vector<std::pair<std::u16string, std::shared_ptr<Node>>> subkeys;
  std::vector<std::pair<std::u16string, RegistryValue>> values;
  // Tested before the range check, so this index reports access denied even at or past the end of
  // the list; the count is unaffected.
  std::optional<std::uint32_t> fail_at;
  bool deny = false;
};

namespace {

using Node = MemoryRegistry::Node;

char16_t fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// Folding covers A to Z alone, so "Run" equals "RUN" while letters outside ASCII must match
// exactly.
bool same_name(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::vector<std::u16string_view> split(std::u16string_view path) {
  std::vector<std::u16string_view> parts;
  while (!path.empty()) {
    auto pos = path.find(u'\\');
    auto part = path.substr(0, pos);
    if (!part.empty()) parts.push_back(part);
    if (pos == std::u16string_view::npos) break;
    path.remove_prefix(pos + 1);
  }
  return parts;
}

// The first match wins, so a later subkey with an equal name shows in enumeration but can't be
// opened by name.
std::shared_ptr<Node> child(const Node& node, std::u16string_view name) {
  for (const auto& [n, c] : node.subkeys) {
    if (same_name(n, name)) return c;
  }
  return nullptr;
}

std::shared_ptr<Node> make_path(const std::shared_ptr<Node>& root, std::u16string_view path) {
  auto node = root;
  for (auto part : split(path)) {
    auto next = child(*node, part);
    if (!next) {
      next = std::make_shared<Node>();
      node->subkeys.emplace_back(std::u16string(part), next);
    }
    node = next;
  }
  return node;
}

std::error_code not_found() { return std::make_error_code(std::errc::no_such_file_or_directory); }
std::error_code denied() { return std::make_error_code(std::errc::permission_denied); }

class MemoryKey final : public RegistryKey {
 public:
  explicit MemoryKey(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::expected<std::uint32_t, std::error_code> subkey_count() const override {
    return static_cast<std::uint32_t>(node_->subkeys.size());
  }

  std::expected<std::u16string, std::error_code> subkey_name(std::uint32_t index) const override {
    if (node_->fail_at && index == *node_->fail_at) return std::unexpected(denied());
    if (index >= node_->subkeys.size()) return std::unexpected(not_found());
    return node_->subkeys[index].first;
  }

  std::expected<std::unique_ptr<RegistryKey>, std::error_code> open_subkey(std::u16string_view name) const override {
    std::shared_ptr<const Node> node = node_;
    // Denial is tested at each step, so a denied key also blocks the way to its descendants. An
    // empty name takes no steps and gives another key on the same node.
    for (auto part : split(name)) {
      node = child(*node, part);
      if (!node) return std::unexpected(not_found());
      if (node->deny) return std::unexpected(denied());
    }
    return std::make_unique<MemoryKey>(node);
  }

  std::expected<RegistryValue, std::error_code> value(std::u16string_view name) const override {
    for (const auto& [n, v] : node_->values) {
      if (same_name(n, name)) return v;
    }
    return std::unexpected(not_found());
  }

 private:
  std::shared_ptr<const Node> node_;
};

}  // namespace

MemoryRegistry::MemoryRegistry() {
  for (auto& root : roots_) root = std::make_shared<Node>();
}
MemoryRegistry::~MemoryRegistry() = default;

void MemoryRegistry::add_key(RegistryRoot root, std::u16string_view path) {
  make_path(roots_[static_cast<int>(root)], path);
}

void MemoryRegistry::add_raw_subkey(RegistryRoot root, std::u16string_view path, std::u16string name) {
  // The name is neither split nor looked up first: a backslash stays part of it, and a repeated
  // name adds a second entry.
  make_path(roots_[static_cast<int>(root)], path)->subkeys.emplace_back(std::move(name), std::make_shared<Node>());
}

void MemoryRegistry::set_value(RegistryRoot root, std::u16string_view path, std::u16string_view name,
                               RegistryValue value) {
  auto node = make_path(roots_[static_cast<int>(root)], path);
  for (auto& [n, v] : node->values) {
    if (same_name(n, name)) {
      v = std::move(value);
      return;
    }
  }
  node->values.emplace_back(std::u16string(name), std::move(value));
}

void MemoryRegistry::set_text(RegistryRoot root, std::u16string_view path, std::u16string_view name,
                              std::string_view text, RegistryType type) {
  set_value(root, path, name, registry_text_value(text, type));
}

void MemoryRegistry::fail_enumeration_at(RegistryRoot root, std::u16string_view path, std::uint32_t index) {
  make_path(roots_[static_cast<int>(root)], path)->fail_at = index;
}

void MemoryRegistry::deny_open(RegistryRoot root, std::u16string_view path) {
  make_path(roots_[static_cast<int>(root)], path)->deny = true;
}

std::expected<std::unique_ptr<RegistryKey>, std::error_code> MemoryRegistry::open(RegistryRoot root,
                                                                                  std::u16string_view path) const {
  return MemoryKey(roots_[static_cast<int>(root)]).open_subkey(path);
}

}  // namespace vesk::platform
