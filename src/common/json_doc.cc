/*
 * Parses JSON text into a tree of values, reads or sets values by path, and writes the tree back
 * in compact form. Parser recurses through the text and fills Value nodes, decoding member names
 * for lookup but keeping string values in their received form. Reads go through Resolve, which
 * walks a path without changing the tree, while SetText first checks the path and then builds what
 * is missing. On output, received text is copied verbatim and text set by the program is escaped.
 * Objects with many members also carry a hash index, keyed with one random key per process.
 */
#include "common/json_doc.h"

#include <sys/random.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/text_codec.h"

namespace portlyn::common {
namespace {

// Deeper input is refused: it keeps the recursive parser, writer and destructor far
// from the end of any thread's stack.
constexpr int kMaxDepth = 512;
// Objects with more members than this get a hash index for lookups.
constexpr std::size_t kIndexThreshold = 16;

}  // namespace

// One node of the tree. kind decides which of the other fields count, so check it before reading
// them: kids is null for scalars.
struct JsonDoc::Value {
  // kInt is a number without fraction or exponent that fits 64 bits, such as 12. 1.0, 1e3 and
  // longer integers become kNumber.
  enum class Kind : std::uint8_t { kNull, kBool, kInt, kNumber, kString, kArray, kObject };
  struct Member;
  struct Children;

  Kind kind = Kind::kNull;
  bool flag = false;  // kBool: the value; kString: the text is the raw received form
  // Meaningful for kInt alone; a kNumber has just its text.
  std::int64_t integer = 0;
  std::string text;  // kString: raw or plain text; kNumber: the received text
  // Set exactly for arrays and objects; behind a pointer so that values stay small
  // and cheap to move while their parent grows.
  std::unique_ptr<Children> kids;

  void MakeEmpty(Kind k);
  Value* FindMember(std::string_view name);
  Value& AddMember(std::string name, std::string raw_name, bool parsed);
  void IndexMember(std::uint32_t position);
};

// An array uses items and an object uses members; the other vector stays empty. index stays empty
// until the object has more than kIndexThreshold members.
struct JsonDoc::Value::Children {
  std::vector<Value> items;          // arrays
  std::vector<Member> members;       // objects, in first-insertion order
  // A slot holding 5 means members[4]. Positions are stored instead of pointers because members
  // moves its elements when it grows.
  std::vector<std::uint32_t> index;  // open addressing, member position + 1, 0 = free
};

struct JsonDoc::Value::Member {
  std::string name;      // for lookups: escapes decoded as GetText decodes them
  std::string raw_name;  // received form when it differs from name
  // True when the name came from parsed input. Such a name is written as received, while one added
  // by SetText is escaped on output.
  bool parsed = false;
  bool hashed = false;     // hash is set (objects with an index only)
  std::uint32_t hash = 0;  // NameHash(name), kept so that growing the index rehashes nothing
  Value value;
};

namespace {

using Value = JsonDoc::Value;
using Kind = Value::Kind;
using Member = Value::Member;

// The per-process key of the member index: random, so names a sender picks cannot
// be made to share slots (their cost stays that of ordinary names).
struct NameKey {
  std::uint64_t k0 = 0x736f6d6570736575ull;
  std::uint64_t k1 = 0x646f72616e646f6dull;
  NameKey() {
    std::uint64_t k[2];
    // A short read counts as failure too, since k would then be partly uninitialised.
    if (::getrandom(k, sizeof k, 0) == static_cast<ssize_t>(sizeof k)) {
      k0 ^= k[0];
      k1 ^= k[1];
    } else {
      // No entropy source at all: the clock's bits still differ per process.
      const auto t =
          static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      k0 ^= t;
      k1 ^= t * 0x9e3779b97f4a7c15ull ^ static_cast<std::uint64_t>(::getpid());
    }
  }
};

// Created at first use, which C++ makes thread-safe. The key must not change afterwards, because
// stored Member::hash values are compared with newly computed ones.
const NameKey& Key() {
  static const NameKey key;
  return key;
}

// b must lie between 1 and 63: zero would shift by 64, which is undefined.
std::uint64_t Rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-1-3 of the name under the process's key.
std::uint64_t NameHash(std::string_view name) {
  const NameKey& key = Key();
  std::uint64_t v0 = key.k0 ^ 0x736f6d6570736575ull;
  std::uint64_t v1 = key.k1 ^ 0x646f72616e646f6dull;
  std::uint64_t v2 = key.k0 ^ 0x6c7967656e657261ull;
  std::uint64_t v3 = key.k1 ^ 0x7465646279746573ull;
  // One mixing round over the four state words. It runs once per eight-byte block and three times
  // at the end; the order of its steps is part of the algorithm.
  auto round = [&] {
    v0 += v1;
    v1 = Rotl(v1, 13);
    v1 ^= v0;
    v0 = Rotl(v0, 32);
    v2 += v3;
    v3 = Rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotl(v1, 17);
    v1 ^= v2;
    v2 = Rotl(v2, 32);
  };
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  const std::size_t n = name.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m;
    std::memcpy(&m, p + i, 8);  // host byte order: the index never leaves the process
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The final block holds the zero to seven bytes left over and, in its top byte, the length
  // modulo 256, so "a" and "a" plus a zero byte give different blocks. For a three-byte name it is
  // 3 << 56 combined with the bytes at shifts 0, 8 and 16.
  std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
  for (std::size_t j = 0; i + j < n; ++j) last |= static_cast<std::uint64_t>(p[i + j]) << (8 * j);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// The sizes are compared first, so memcmp stays within both texts. Zero bytes inside a name count
// like others.
bool SameName(const std::string& a, std::string_view b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), b.size()) == 0;
}

}  // namespace

// Turns the node into an empty value of kind k and drops what it held, including a whole subtree.
// Arrays and objects get a fresh Children, so callers may use kids at once.
void Value::MakeEmpty(Kind k) {
  kind = k;
  flag = false;
  integer = 0;
  text.clear();
  if (k == Kind::kArray || k == Kind::kObject) {
    kids = std::make_unique<Children>();
  } else {
    kids.reset();
  }
}

// Enters members[position] by linear probing. The index must have a power-of-two size, as the mask
// needs, and a free slot, or the probe would never end; AddMember sees to both before calling.
void Value::IndexMember(std::uint32_t position) {
  auto& index = kids->index;
  auto& members = kids->members;
  Member& m = members[position];
  if (!m.hashed) {
    m.hash = static_cast<std::uint32_t>(NameHash(m.name));
    m.hashed = true;
  }
  std::size_t mask = index.size() - 1;
  std::size_t slot = m.hash & mask;
  while (index[slot] != 0) slot = (slot + 1) & mask;
  index[slot] = position + 1;
}

// Callers must know that this is an object, as kids is followed unchecked. The result points into
// members, so a later AddMember on the same object may invalidate it.
Value* Value::FindMember(std::string_view name) {
  auto& index = kids->index;
  auto& members = kids->members;
  if (index.empty()) {
    for (Member& m : members) {
      if (SameName(m.name, name)) return &m.value;
    }
    return nullptr;
  }
  std::size_t mask = index.size() - 1;
  const auto hash = static_cast<std::uint32_t>(NameHash(name));
  // A free slot proves the name absent: members are never removed one by one, so no probe sequence
  // has gaps. Comparing the 32-bit hash first avoids touching the text of other names.
  for (std::size_t slot = hash & mask; index[slot] != 0; slot = (slot + 1) & mask) {
    Member& m = members[index[slot] - 1];
    if (m.hash == hash && SameName(m.name, name)) return &m.value;
  }
  return nullptr;
}

// The caller has checked that the name is absent.
Value& Value::AddMember(std::string name, std::string raw_name, bool parsed) {
  auto& index = kids->index;
  auto& members = kids->members;
  // Room for as many members as kIndexThreshold allows without an index, so a small object needs
  // one allocation for them.
  if (members.empty()) members.reserve(16);
  members.push_back(Member{std::move(name), std::move(raw_name), parsed, false, 0, Value{}});
  std::size_t count = members.size();
  if (count > kIndexThreshold) {
    // The 17th member finds the index empty, so it gets 128 slots, the first power of two from 32
    // up that reaches 68. The next rebuild comes with member 65, since 130 exceeds 128, and gives
    // 512 slots.
    if (count * 2 > index.size()) {  // keep the index at most half full
      std::size_t size = 32;
      while (size < count * 4) size *= 2;
      index.assign(size, 0);
      // assign has wiped every slot, so the earlier members must be entered again along with the
      // new one.
      for (std::uint32_t i = 0; i < count; ++i) IndexMember(i);
    } else {
      IndexMember(static_cast<std::uint32_t>(count - 1));
    }
  }
  return members.back().value;
}

namespace {

// Decodes the two-character escapes of a received string; \uXXXX stays as it is.
std::string DecodeRaw(std::string_view raw) {
  // Text without a backslash needs no decoding and is returned as a plain copy.
  const void* first = std::memchr(raw.data(), '\\', raw.size());
  if (first == nullptr) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  std::size_t i = static_cast<const char*>(first) - raw.data();
  out.append(raw.data(), i);
  while (i < raw.size()) {
    char c = raw[i];
    // A backslash at the very end has no partner and is kept. Strings from the parser cannot end
    // that way, as ParseString insists on whole escapes.
    if (c != '\\' || i + 1 >= raw.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    char e = raw[i + 1];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out.push_back(e);
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      default:  // \u and anything unknown: kept as written
        out.push_back('\\');
        out.push_back(e);
        break;
    }
    i += 2;
  }
  return out;
}

// The eight escapes of program-set text; every other byte is written as itself.
void AppendEscaped(std::string& out, std::string_view text) {
  // run marks the first byte not yet copied; plain stretches are appended whole when an escape
  // interrupts them. For a/b the loop appends a and then \/, and the last append adds b.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char e;
    switch (text[i]) {
      case '"':
        e = '"';
        break;
      case '\\':
        e = '\\';
        break;
      case '/':
        e = '/';
        break;
      case '\b':
        e = 'b';
        break;
      case '\f':
        e = 'f';
        break;
      case '\n':
        e = 'n';
        break;
      case '\r':
        e = 'r';
        break;
      case '\t':
        e = 't';
        break;
      default:
        continue;
    }
    out.append(text.data() + run, i - run);
    out.push_back('\\');
    out.push_back(e);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

// Recurses once per nesting level; ParseArray, ParseObject and SplitPath keep the depth within
// kMaxDepth.
void Write(std::string& out, const Value& v) {
  switch (v.kind) {
    case Kind::kNull:
      out.append("null");
      break;
    case Kind::kBool:
      out.append(v.flag ? "true" : "false");
      break;
    case Kind::kInt: {
      // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out
      // of room.
      char buf[24];
      out.append(buf, std::to_chars(buf, buf + sizeof buf, v.integer).ptr);
      break;
    }
    case Kind::kNumber:
      out.append(v.text);
      break;
    case Kind::kString:
      out.push_back('"');
      // Raw text still carries its received escapes; escaping it again would double its
      // backslashes.
      if (v.flag) {
        out.append(v.text);
      } else {
        AppendEscaped(out, v.text);
      }
      out.push_back('"');
      break;
    case Kind::kArray:
      out.push_back('[');
      for (std::size_t i = 0; i < v.kids->items.size(); ++i) {
        if (i != 0) out.push_back(',');
        Write(out, v.kids->items[i]);
      }
      out.push_back(']');
      break;
    case Kind::kObject:
      out.push_back('{');
      for (std::size_t i = 0; i < v.kids->members.size(); ++i) {
        const Member& m = v.kids->members[i];
        if (i != 0) out.push_back(',');
        out.push_back('"');
        if (m.parsed) {
          // An empty raw_name means that name is already the received form.
          out.append(m.raw_name.empty() ? m.name : m.raw_name);
        } else {
          AppendEscaped(out, m.name);
        }
        out.append("\":");
        Write(out, m.value);
      }
      out.push_back('}');
      break;
  }
}

// Strict RFC 8259 reader. Bytes inside strings are taken as they are (the wire side
// converts to UTF-8 before parsing); everything outside strings must be JSON.
class Parser {
 public:
  // The text is only viewed, so it must outlive the parser. Values copy what they keep.
  explicit Parser(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // Accepts exactly one value with optional space around it. For the text "1 2" the final test
  // fails with position 2, at the second number.
  bool ParseDocument(Value& root) {
    SkipSpace();
    if (!ParseValue(root, 0)) return false;
    SkipSpace();
    return p_ == end_;
  }

  std::size_t position() const { return static_cast<std::size_t>(p_ - begin_); }

 private:
  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // p_ moves on a full match only. The word "truex" passes here, but the caller then finds x where
  // a comma, a closing bracket or the end must be.
  bool Literal(const char* word, std::size_t len) {
    if (static_cast<std::size_t>(end_ - p_) < len || std::memcmp(p_, word, len) != 0) return false;
    p_ += len;
    return true;
  }

  // v must be a fresh null value, because the scalar branches set their own fields and clear
  // nothing else. On failure v may be half filled; Parse then discards the whole tree.
  bool ParseValue(Value& v, int depth) {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{':
        return ParseObject(v, depth + 1);
      case '[':
        return ParseArray(v, depth + 1);
      case '"': {
        std::string_view raw;
        if (!ParseString(raw)) return false;
        v.kind = Kind::kString;
        v.flag = true;
        v.text.assign(raw.data(), raw.size());
        return true;
      }
      case 't':
        v.kind = Kind::kBool;
        v.flag = true;
        return Literal("true", 4);
      case 'f':
        v.kind = Kind::kBool;
        v.flag = false;
        return Literal("false", 5);
      case 'n':
        v.kind = Kind::kNull;
        return Literal("null", 4);
      default:
        return ParseNumber(v);
    }
  }

  // Whether any of the eight bytes at p is a quote, a backslash or a control character.
  static bool NeedsAttention(const char* p) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    // Subtracting one sets the top bit of a zero byte, and ~v drops bytes that had that bit
    // before. The xor below turns each byte equal to the sought character into zero.
    auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    // 0x1F - 0x20 gives 0xFF and is flagged, while 0xC3 is dropped by ~x, so bytes of multi-byte
    // characters pass. A borrow may flag a further byte, but only when a real match caused it, so
    // the yes-or-no answer stays exact.
    std::uint64_t control = (x - kOnes * 0x20) & ~x & kHigh;  // bytes below 0x20
    return (control | has_zero(x ^ (kOnes * '"')) | has_zero(x ^ (kOnes * '\\'))) != 0;
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static bool IsHex(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  bool ParseNumber(Value& v) {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ >= end_ || !IsDigit(*p_)) return false;
    // No digit may follow a leading zero: for 01 the number ends after the 0, and the caller
    // refuses the 1.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ >= end_ || !IsDigit(*p_)) return false;
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_ || !IsDigit(*p_)) return false;
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    if (integral) {
      std::int64_t n = 0;
      // 9223372036854775807 still fits and becomes kInt; 9223372036854775808 makes from_chars
      // report an error and falls through to kNumber.
      auto result = std::from_chars(start, p_, n);
      if (result.ec == std::errc() && result.ptr == p_) {
        v.kind = Kind::kInt;
        v.integer = n;
        return true;
      }
      // Beyond 64 bits: kept as a number with its received text.
    }
    v.kind = Kind::kNumber;
    v.text.assign(start, p_);
    return true;
  }

  // On success raw is the text between the quotes and p_ is past the closing quote.
  bool ParseString(std::string_view& raw) {
    // Callers have already seen the quote, so it is not checked again.
    ++p_;  // opening quote
    const char* start = p_;
    for (;;) {
      // Plain bytes first, eight at a time: the common case.
      while (end_ - p_ >= 8 && !NeedsAttention(p_)) p_ += 8;
      while (p_ < end_ && static_cast<unsigned char>(*p_) >= 0x20 && *p_ != '"' && *p_ != '\\') {
        ++p_;
      }
      if (p_ >= end_) return false;
      char c = *p_;
      if (c == '"') break;
      if (c != '\\') return false;  // a control character
      if (end_ - p_ < 2) return false;
      switch (p_[1]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          p_ += 2;
          break;
        case 'u':
          // The length test comes first so that the four digits lie within the text: the whole
          // escape is six bytes.
          if (end_ - p_ < 6 || !IsHex(p_[2]) || !IsHex(p_[3]) || !IsHex(p_[4]) || !IsHex(p_[5])) {
            // Stepping over the backslash makes position() point at the escape letter.
            ++p_;
            return false;
          }
          p_ += 6;
          break;
        default:
          ++p_;
          return false;
      }
    }
    raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;  // closing quote
    return true;
  }

  bool ParseArray(Value& v, int depth) {
    // Arrays and objects count together and the outermost is level 1, so 512 nested containers are
    // accepted and the 513th is refused.
    if (depth > kMaxDepth) return false;
    ++p_;
    v.MakeEmpty(Kind::kArray);
    auto& items = v.kids->items;
    SkipSpace();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      SkipSpace();
      // Starting with room for four spares the first elements repeated moves.
      if (items.empty()) items.reserve(4);
      // The element is added first so that its value is built in place. The reference stays valid
      // because deeper calls change only that element's own children. In [1,] the new element
      // meets the bracket and ParseValue fails.
      items.emplace_back();
      if (!ParseValue(items.back(), depth)) return false;
      SkipSpace();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      return false;
    }
  }

  bool ParseObject(Value& v, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    v.MakeEmpty(Kind::kObject);
    SkipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      SkipSpace();
      // This also refuses a trailing comma: in {"a":1,} the brace stands where a quote is
      // required.
      if (p_ >= end_ || *p_ != '"') return false;
      std::string_view raw;
      if (!ParseString(raw)) return false;
      SkipSpace();
      if (p_ >= end_ || *p_ != ':') return false;
      ++p_;
      SkipSpace();
      // Members are matched by decoded name, so "a\/b" and "a/b" are the same member.
      std::string name = DecodeRaw(raw);
      Value* slot = v.FindMember(name);
      // {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}. The old value must be emptied because
      // ParseValue expects a fresh one.
      if (slot != nullptr) {
        // A repeated name: the later value wins and keeps the first one's place.
        slot->MakeEmpty(Kind::kNull);
      } else {
        std::string raw_name;
        // Each decoded escape shortens the name by one byte, so equal sizes prove that nothing was
        // decoded and the received form need not be stored twice.
        if (raw.size() != name.size()) raw_name.assign(raw.data(), raw.size());
        slot = &v.AddMember(std::move(name), std::move(raw_name), true);
      }
      if (!ParseValue(*slot, depth)) return false;
      SkipSpace();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      return false;
    }
  }

  const char* begin_;
  const char* p_;
  const char* end_;
};

// One move down the tree: to array element index when is_index is set, otherwise to the member
// called name.
struct Step {
  bool is_index = false;
  std::size_t index = 0;
  std::string name;
};

// "a.b[2].c"; a backslash before ".", "[", "]" or "\" makes it part of a name.
bool SplitPath(std::string_view path, std::vector<Step>& steps) {
  std::size_t i = 0;
  const std::size_t n = path.size();
  // No steps at all means the root itself.
  if (n == 0) return true;
  for (;;) {
    // a.b[2].c gives the steps a, b, index 2 and c. A dot at the start or end adds a step with an
    // empty name, so "a." means the member "" inside a.
    Step name_step;
    while (i < n && path[i] != '.' && path[i] != '[') {
      char c = path[i];
      if (c == '\\' && i + 1 < n &&
          (path[i + 1] == '.' || path[i + 1] == '[' || path[i + 1] == ']' || path[i + 1] == '\\')) {
        name_step.name.push_back(path[i + 1]);
        i += 2;
        continue;
      }
      if (c == ']') return false;
      name_step.name.push_back(c);
      ++i;
    }
    bool has_index = i < n && path[i] == '[';
    // "[0]" alone addresses an element of the current value, not a member.
    if (!name_step.name.empty() || !has_index) steps.push_back(std::move(name_step));
    while (i < n && path[i] == '[') {
      ++i;
      std::size_t start = i;
      std::size_t index = 0;
      while (i < n && path[i] >= '0' && path[i] <= '9') {
        if (i - start >= 9) return false;  // no real array is that long
        // At most nine digits get here, so index stays below 1000000000.
        index = index * 10 + static_cast<std::size_t>(path[i] - '0');
        ++i;
      }
      if (i == start || i >= n || path[i] != ']') return false;
      ++i;
      steps.push_back(Step{true, index, {}});
    }
    // The parser's limit applies here too, so SetText cannot build a tree deeper than the
    // recursive code is meant for.
    if (steps.size() > static_cast<std::size_t>(kMaxDepth)) return false;
    if (i >= n) return true;
    if (path[i] != '.') return false;
    ++i;
  }
}

// Lets the common path of a single member name skip SplitPath and its allocations. An empty path
// counts as plain as well, so callers handle it separately.
bool IsPlainName(std::string_view path) {
  for (char c : path) {
    if (c == '.' || c == '[' || c == ']' || c == '\\') return false;
  }
  return true;
}

// Null covers a malformed path, a step into the wrong kind of value and an absent member or
// element alike.
const Value* Resolve(const Value* root, std::string_view path) {
  if (root == nullptr) return nullptr;
  if (path.empty()) return root;
  if (IsPlainName(path)) {
    // FindMember changes nothing, so the const_cast is sound; it is non-const only to hand out a
    // writable value.
    return root->kind == Kind::kObject ? const_cast<Value*>(root)->FindMember(path) : nullptr;
  }
  std::vector<Step> steps;
  if (!SplitPath(path, steps)) return nullptr;
  const Value* v = root;
  for (const Step& step : steps) {
    if (step.is_index) {
      if (v->kind != Kind::kArray || step.index >= v->kids->items.size()) return nullptr;
      v = &v->kids->items[step.index];
    } else {
      if (v->kind != Kind::kObject) return nullptr;
      v = const_cast<Value*>(v)->FindMember(step.name);
      if (v == nullptr) return nullptr;
    }
  }
  return v;
}

}  // namespace

// Defaulted here because unique_ptr needs the complete Value to destroy it, and the header only
// declares that type.
JsonDoc::JsonDoc() = default;
JsonDoc::~JsonDoc() = default;
JsonDoc::JsonDoc(JsonDoc&&) noexcept = default;
JsonDoc& JsonDoc::operator=(JsonDoc&&) noexcept = default;

void JsonDoc::Reset() {
  root_.reset();
  error_position_ = 0;
}

// The new tree is built apart and installed once the whole text is accepted, so a half-parsed tree
// is never visible. The earlier tree is dropped on failure too.
bool JsonDoc::Parse(std::string_view text) {
  auto root = std::make_unique<Value>();
  Parser parser(text);
  if (!parser.ParseDocument(*root)) {
    root_.reset();
    error_position_ = parser.position();
    return false;
  }
  root_ = std::move(root);
  error_position_ = 0;
  return true;
}

// After a failure the error position counts bytes of the converted UTF-8 text, not of the GBK
// input.
bool JsonDoc::ParseWire(std::string_view gbk) { return Parse(GbkToUtf8(gbk)); }

// Creates missing objects and arrays on the way and replaces values of the wrong kind. An index
// may name an existing element or the one just past the end: if a has one element, a[1] appends
// and a[2] is refused.
bool JsonDoc::SetText(std::string_view path, std::string_view text) {
  std::vector<Step> steps;
  if (IsPlainName(path)) {
    if (!path.empty()) steps.push_back(Step{false, 0, std::string(path)});
  } else if (!SplitPath(path, steps)) {
    return false;
  }
  // Check array steps before changing anything, so a refused path leaves no trace.
  const Value* probe = root_.get();  // null once the walk reaches values yet to be made
  for (const Step& step : steps) {
    // Where no array exists yet, the second walk will make an empty one, in which only element 0
    // can be set.
    if (probe == nullptr || (step.is_index && probe->kind != Kind::kArray)) {
      if (step.is_index && step.index != 0) return false;
      probe = nullptr;
    } else if (step.is_index) {
      const auto& items = probe->kids->items;
      if (step.index > items.size()) return false;
      probe = step.index < items.size() ? &items[step.index] : nullptr;
    } else {
      probe =
          probe->kind == Kind::kObject ? const_cast<Value*>(probe)->FindMember(step.name) : nullptr;
    }
  }
  // The path is now known to fit. The walk below takes the same turns as the probe, so its own
  // index checks do not refuse anything.
  if (!root_) root_ = std::make_unique<Value>();
  Value* v = root_.get();
  for (const Step& step : steps) {
    if (step.is_index) {
      if (v->kind != Kind::kArray) {
        if (step.index != 0) return false;
        v->MakeEmpty(Kind::kArray);
      }
      auto& items = v->kids->items;
      if (step.index > items.size()) return false;
      if (step.index == items.size()) items.emplace_back();
      v = &items[step.index];
    } else {
      // This discards a scalar or an array in the way: setting a.b while a is 5 turns a into an
      // object with the member b.
      if (v->kind != Kind::kObject) v->MakeEmpty(Kind::kObject);
      Value* member = v->FindMember(step.name);
      v = member != nullptr ? member : &v->AddMember(step.name, {}, false);
    }
  }
  v->MakeEmpty(Kind::kString);
  // MakeEmpty left flag false, which marks the text as plain: Write escapes it and GetText returns
  // it unchanged.
  v->text.assign(text.data(), text.size());
  return true;
}

// An absent value, null, an array and an object all give an empty text; Has tells whether the path
// exists.
std::string JsonDoc::GetText(std::string_view path) const {
  const Value* v = Resolve(root_.get(), path);
  if (v == nullptr) return {};
  switch (v->kind) {
    case Kind::kString:
      return v->flag ? DecodeRaw(v->text) : v->text;
    case Kind::kInt: {
      char buf[24];
      return std::string(buf, std::to_chars(buf, buf + sizeof buf, v->integer).ptr);
    }
    case Kind::kNumber:
      return v->text;
    case Kind::kBool:
      return v->flag ? "true" : "false";
    default:
      return {};
  }
}

// A member that holds null counts as present.
bool JsonDoc::Has(std::string_view path) const { return Resolve(root_.get(), path) != nullptr; }

// An empty path writes the whole document. An absent value, or a document without a tree, gives an
// empty text and not "null".
std::string JsonDoc::Serialise(std::string_view path) const {
  const Value* v = Resolve(root_.get(), path);
  if (v == nullptr) return {};
  std::string out;
  out.reserve(256);
  Write(out, *v);
  return out;
}

std::string JsonDoc::SerialiseWire() const { return Utf8ToGbk(Serialise()); }

}  // namespace portlyn::common
