#include "signalr/hub_record_reader.h"

#include "signalr/hub_message_type.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qv {

namespace {

// Builds the value from the parser's events. Only the innermost open container is ever
// appended to, so pointers to the ones around it stay valid.
class RecordBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  Json root;

  bool null() { return place(Json(nullptr)); }
  bool boolean(bool value) { return place(Json(value)); }
  bool number_integer(number_integer_t value) { return place(Json(value)); }
  bool number_unsigned(number_unsigned_t value) { return place(Json(value)); }
  bool number_float(number_float_t value, const string_t&) { return place(Json(value)); }
  bool string(string_t& value) { return place(Json(std::move(value))); }
  bool binary(binary_t& value) { return place(Json::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(string_t& name) {
    Json::object_t::Container& members = *_stack.back()->get_ptr<Json::object_t*>();
    members.emplace_back(std::move(name), Json());
    _slot = &members.back().second;
    return true;
  }
  bool end_object() {
    dropRepeatedKeys(*_stack.back()->get_ptr<Json::object_t*>());
    _stack.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() {
    _stack.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    throw std::runtime_error(error.what());
  }

 private:
  Json* put(Json&& value) {
    if (_stack.empty()) {
      root = std::move(value);
      return &root;
    }
    Json& parent = *_stack.back();
    if (parent.is_array()) {
      auto* elements = parent.get_ptr<Json::array_t*>();
      elements->push_back(std::move(value));
      return &elements->back();
    }
    *_slot = std::move(value);
    return _slot;
  }
  bool place(Json&& value) {
    put(std::move(value));
    return true;
  }
  bool open(Json&& container) {
    if (_stack.size() >= kMaxHubRecordDepth) {
      throw std::runtime_error("Hub record nested deeper than " + std::to_string(kMaxHubRecordDepth) + " levels");
    }
    _stack.push_back(put(std::move(container)));
    return true;
  }

  // A repeated key keeps its first place and takes its last value, as the general parser does.
  static void dropRepeatedKeys(Json::object_t& object) {
    // The plain vector underneath: index access, no lookups.
    Json::object_t::Container& members = object;
    const std::size_t n = members.size();
    if (n < 2) {
      return;
    }
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) {
      order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return members[a].first < members[b].first; });
    std::vector<bool> drop(n, false);
    bool any = false;
    for (std::size_t i = 1; i < n; ++i) {
      if (members[order[i]].first == members[order[i - 1]].first) {
        drop[order[i]] = true;
        any = true;
      }
    }
    if (!any) {
      return;
    }
    // Walk each run of equal keys: the first place takes the last value.
    for (std::size_t i = 0; i < n;) {
      std::size_t j = i + 1;
      while (j < n && members[order[j]].first == members[order[i]].first) {
        ++j;
      }
      if (j - i > 1) {
        members[order[i]].second = std::move(members[order[j - 1]].second);
      }
      i = j;
    }
    Json::object_t::Container kept;
    kept.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (!drop[i]) {
        kept.emplace_back(members[i].first, std::move(members[i].second));
      }
    }
    members.swap(kept);
  }

  std::vector<Json*> _stack;
  Json* _slot = nullptr;
};

}  // namespace

bool quickHubInvocation(std::string_view piece, std::string_view& target, std::string_view& argument) {
  static_assert(wireValue(HubMessageType::invocation) == 1, "the head below spells the type");
  constexpr std::string_view head = R"({"type":1,"target":")";
  constexpr std::string_view middle = R"(","arguments":[")";
  constexpr std::string_view tail = R"("]})";
  if (piece.size() < head.size() + middle.size() + tail.size() || !piece.starts_with(head) ||
      !piece.ends_with(tail)) {
    return false;
  }
  std::string_view rest = piece.substr(head.size(), piece.size() - head.size() - tail.size());
  const size_t targetEnd = rest.find('"');
  if (targetEnd == std::string_view::npos) {
    return false;
  }
  target = rest.substr(0, targetEnd);
  rest = rest.substr(targetEnd);
  if (!rest.starts_with(middle)) {
    return false;
  }
  argument = rest.substr(middle.size());
  const auto plain = [](std::string_view text) {
    return std::memchr(text.data(), '"', text.size()) == nullptr &&
           std::memchr(text.data(), '\\', text.size()) == nullptr;
  };
  return plain(target) && plain(argument);
}

Json parseHubRecord(std::string_view text) {
  RecordBuilder builder;
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
    throw std::runtime_error("Hub record is not valid JSON");
  }
  return std::move(builder.root);
}

}  // namespace qv
