#include "signalr/hub_record_reader.h"

#include "signalr/hub_message_type.h"

#include <QByteArrayView>
#include <QHashFunctions>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qv {

namespace {

using Members = Json::object_t::Container;

// Finds a key among an object's members as they arrive, so that a repeated key keeps its first
// place and takes its last value, as the general parser does. Small objects are searched in
// order; past that a table of member positions by the key's hash, seeded per process (the
// toolkit's seeded hash) so that no sender can choose keys that collide.
class KeyIndex {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  std::size_t find(const Members& members, std::string_view key) {
    if (members.size() <= kSearchedInOrder) {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == key) return i;
      }
      return kNone;
    }
    if (_slots.empty()) _rebuild(members);
    const std::size_t mask = _slots.size() - 1;
    for (std::size_t slot = _hashOf(key) & mask;; slot = (slot + 1) & mask) {
      const std::size_t entry = _slots[slot];
      if (entry == 0) return kNone;
      if (members[entry - 1].first == key) return entry - 1;
    }
  }

  // The member just appended to `members`.
  void added(const Members& members) {
    if (_slots.empty()) return;  // built at the first look past the ordered search
    if (members.size() * 2 > _slots.size()) {
      _rebuild(members);
    } else {
      _insert(members, members.size() - 1);
    }
  }

 private:
  static constexpr std::size_t kSearchedInOrder = 16;

  static std::size_t _hashOf(std::string_view key) {
    return qHash(QByteArrayView(key.data(), static_cast<qsizetype>(key.size())), QHashSeed::globalSeed());
  }

  void _rebuild(const Members& members) {
    std::size_t size = 64;
    while (size < members.size() * 4) size *= 2;
    _slots.assign(size, 0);
    for (std::size_t i = 0; i < members.size(); ++i) _insert(members, i);
  }

  void _insert(const Members& members, std::size_t index) {
    const std::size_t mask = _slots.size() - 1;
    std::size_t slot = _hashOf(members[index].first) & mask;
    while (_slots[slot] != 0) slot = (slot + 1) & mask;
    _slots[slot] = index + 1;
  }

  std::vector<std::size_t> _slots;  // member position + 1; 0 is free
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUtf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// One pass over the text, building the value as it goes. It accepts what the general parser
// accepts (strict JSON, UTF-8 checked, a leading byte order mark) with the same numbers, but
// looks at each byte once: the general one's lexer copies every byte of a token through a buffer
// and an SAX event, which for a megabyte of small values costs more than the values themselves.
class RecordReader {
 public:
  RecordReader(std::string_view text, std::vector<Json>& pending)
      : _at(text.data()), _end(text.data() + text.size()), _pending(pending) {}

  Json read() {
    if (_end - _at >= 1 && static_cast<unsigned char>(*_at) == 0xEF) {
      if (_end - _at < 3 || static_cast<unsigned char>(_at[1]) != 0xBB ||
          static_cast<unsigned char>(_at[2]) != 0xBF) {
        _fail("invalid byte order mark");
      }
      _at += 3;
    }
    Json value = _readValue(0);
    _skipSpace();
    if (_at != _end) _fail("unexpected text after the value");
    return value;
  }

 private:
  [[noreturn]] void _fail(const char* what) const {
    throw std::runtime_error(std::string("Hub record is not valid JSON: ") + what);
  }

  void _skipSpace() {
    while (_at != _end && (*_at == ' ' || *_at == '\n' || *_at == '\r' || *_at == '\t')) ++_at;
  }

  // `depth`: containers open around this value.
  Json _readValue(std::size_t depth) {
    _skipSpace();
    if (_at == _end) _fail("unexpected end");
    switch (*_at) {
      case '{':
        return _readObject(depth);
      case '[':
        return _readArray(depth);
      case '"':
        ++_at;
        return Json(_readString());
      case 't':
        return _literal("true", Json(true));
      case 'f':
        return _literal("false", Json(false));
      case 'n':
        return _literal("null", Json(nullptr));
      default:
        return _readNumber();
    }
  }

  Json _literal(std::string_view word, Json value) {
    if (static_cast<std::size_t>(_end - _at) < word.size() || std::string_view(_at, word.size()) != word) {
      _fail("unexpected character");
    }
    _at += word.size();
    return value;
  }

  void _open(std::size_t depth) {
    if (depth >= kMaxHubRecordDepth) {
      throw std::runtime_error("Hub record nested deeper than " + std::to_string(kMaxHubRecordDepth) + " levels");
    }
    ++_at;
    _skipSpace();
  }

  Json _readArray(std::size_t depth) {
    _open(depth);
    Json array = Json::array();
    if (_at != _end && *_at == ']') {
      ++_at;
      return array;
    }
    // Elements wait on the shared stack and the list is allocated once at its size: growing it
    // by doubling costs a megabyte of small values more than reading them.
    Json::array_t& elements = *array.get_ptr<Json::array_t*>();
    Json value = _readValue(depth + 1);
    _skipSpace();
    if (_at != _end && *_at == ']') {  // one element: no need to wait
      ++_at;
      elements.push_back(std::move(value));
      return array;
    }
    const std::size_t first = _pending.size();
    _pending.push_back(std::move(value));
    for (;;) {
      _skipSpace();
      if (_at == _end) _fail("unexpected end in a list");
      if (*_at == ',') {
        ++_at;
        _pending.push_back(_readValue(depth + 1));
        continue;
      }
      if (*_at == ']') {
        ++_at;
        break;
      }
      _fail("expected ',' or ']'");
    }
    elements.reserve(_pending.size() - first);
    for (std::size_t i = first; i < _pending.size(); ++i) elements.push_back(std::move(_pending[i]));
    _pending.resize(first);
    return array;
  }

  Json _readObject(std::size_t depth) {
    _open(depth);
    Json object = Json::object();
    if (_at != _end && *_at == '}') {
      ++_at;
      return object;
    }
    Members& members = *object.get_ptr<Json::object_t*>();
    KeyIndex keys;
    for (;;) {
      _skipSpace();
      if (_at == _end || *_at != '"') _fail("expected a key");
      ++_at;
      std::string key = _readString();
      _skipSpace();
      if (_at == _end || *_at != ':') _fail("expected ':'");
      ++_at;
      Json value = _readValue(depth + 1);
      const std::size_t seen = keys.find(members, key);
      if (seen != KeyIndex::kNone) {
        members[seen].second = std::move(value);
      } else {
        members.emplace_back(std::move(key), std::move(value));
        keys.added(members);
      }
      _skipSpace();
      if (_at == _end) _fail("unexpected end in an object");
      if (*_at == ',') {
        ++_at;
        continue;
      }
      if (*_at == '}') {
        ++_at;
        return object;
      }
      _fail("expected ',' or '}'");
    }
  }

  // After the opening quote; leaves `_at` past the closing one.
  std::string _readString() {
    std::string out;
    for (;;) {
      const char* run = _at;
      while (_at != _end) {
        const auto c = static_cast<unsigned char>(*_at);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++_at;
      }
      out.append(run, static_cast<std::size_t>(_at - run));
      if (_at == _end) _fail("unterminated text");
      const auto c = static_cast<unsigned char>(*_at);
      if (c == '"') {
        ++_at;
        return out;
      }
      if (c < 0x20) _fail("control character in text");
      if (c == '\\') {
        _readEscape(out);
      } else {
        _readMultibyte(out);
      }
    }
  }

  void _readEscape(std::string& out) {
    if (_end - _at < 2) _fail("unterminated text");
    const char kind = _at[1];
    _at += 2;
    switch (kind) {
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case '/': out += '/'; return;
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
      case 'u': break;
      default: _fail("invalid escape");
    }
    std::uint32_t code = _readHex4();
    if (code >= 0xDC00 && code <= 0xDFFF) _fail("lone low surrogate");
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (_end - _at < 2 || _at[0] != '\\' || _at[1] != 'u') _fail("high surrogate without its pair");
      _at += 2;
      const std::uint32_t low = _readHex4();
      if (low < 0xDC00 || low > 0xDFFF) _fail("high surrogate without its pair");
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    appendUtf8(out, code);
  }

  std::uint32_t _readHex4() {
    if (_end - _at < 4) _fail("short \\u escape");
    std::uint32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hexDigit(_at[i]);
      if (digit < 0) _fail("invalid \\u escape");
      code = code << 4 | static_cast<std::uint32_t>(digit);
    }
    _at += 4;
    return code;
  }

  // One UTF-8 sequence of two to four bytes, the forms RFC 3629 allows (no overlong forms, no
  // surrogates, nothing past U+10FFFF).
  void _readMultibyte(std::string& out) {
    const auto lead = static_cast<unsigned char>(*_at);
    int follow = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      follow = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      follow = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      follow = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      _fail("invalid UTF-8");
    }
    if (_end - _at <= follow) _fail("invalid UTF-8");
    for (int i = 1; i <= follow; ++i) {
      const auto c = static_cast<unsigned char>(_at[i]);
      if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) _fail("invalid UTF-8");
    }
    out.append(_at, static_cast<std::size_t>(follow + 1));
    _at += follow + 1;
  }

  bool _digitAt(const char* at) const { return at != _end && *at >= '0' && *at <= '9'; }

  Json _readNumber() {
    const char* start = _at;
    const bool negative = *_at == '-';
    if (negative) ++_at;
    if (!_digitAt(_at)) _fail("unexpected character");
    // Integer part: a single zero or digits not starting with one.
    std::uint64_t magnitude = 0;
    bool overflow = false;
    if (*_at == '0') {
      ++_at;
    } else {
      while (_digitAt(_at)) {
        const auto digit = static_cast<std::uint64_t>(*_at - '0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
        magnitude = magnitude * 10 + digit;
        ++_at;
      }
    }
    bool integral = true;
    if (_at != _end && *_at == '.') {
      integral = false;
      ++_at;
      if (!_digitAt(_at)) _fail("digit expected after '.'");
      while (_digitAt(_at)) ++_at;
    }
    if (_at != _end && (*_at == 'e' || *_at == 'E')) {
      integral = false;
      ++_at;
      if (_at != _end && (*_at == '+' || *_at == '-')) ++_at;
      if (!_digitAt(_at)) _fail("digit expected in the exponent");
      while (_digitAt(_at)) ++_at;
    }
    if (integral && !overflow) {
      if (!negative) return Json(static_cast<Json::number_unsigned_t>(magnitude));
      constexpr std::uint64_t kMostNegative = std::uint64_t{1} << 63;
      if (magnitude < kMostNegative) return Json(-static_cast<Json::number_integer_t>(magnitude));
      if (magnitude == kMostNegative) return Json(std::numeric_limits<Json::number_integer_t>::min());
    }
    // A fraction, an exponent or an integer too large for 64 bits: a double, rounded correctly.
    double value = 0;
    const auto [end, error] = std::from_chars(start, _at, value);
    if (error == std::errc::result_out_of_range) {
      // Beyond a double either way: the general parser's own answer (an error, or zero).
      return Json::parse(start, _at);
    }
    if (error != std::errc() || end != _at) _fail("invalid number");
    return Json(value);
  }

  const char* _at;
  const char* _end;
  std::vector<Json>& _pending;
};

// The elements stack outlives a record so that its memory stays warm; beyond this many elements
// (16 MiB) it is given back after the record.
constexpr std::size_t kKeptPendingElements = std::size_t{1} << 20;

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
  thread_local std::vector<Json> pending;
  struct Release {
    std::vector<Json>& pending;
    ~Release() {
      pending.clear();
      if (pending.capacity() > kKeptPendingElements) std::vector<Json>().swap(pending);
    }
  } release{pending};
  return RecordReader(text, pending).read();
}

}  // namespace qv
