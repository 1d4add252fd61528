#include "core/tokens.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <string>
#include <utility>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <QFile>
#include <QString>

#include "common/resources.h"
#include "common/text.h"

namespace korvex {
namespace {

constexpr const char* RANK_FILE = "cl100k_base.tiktoken";
constexpr std::uint32_t NO_RANK = UINT32_MAX;

// The reference splits with Unicode White_Space for \s. PCRE2's \s (with UCP) also takes
// U+180E, which left White_Space in Unicode 6.3, so the class is spelt out. White_Space has
// been this list ever since; U+180E and U+FEFF are not in it.
#define KX_WS "\\t-\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"
// The reference knows the letters and numbers of Unicode 16; the PCRE2 we build on stops at
// Unicode 14. These are the code points that became letters (KX_L) or numbers (KX_N) since,
// found by comparing every code point with the reference; they are letters and numbers in any
// newer PCRE2 too, so naming them again is harmless there.
#define KX_L "\\p{L}" \
    "\\x{1C89}-\\x{1C8A}\\x{A7CB}-\\x{A7CD}\\x{A7DA}-\\x{A7DC}\\x{105C0}-\\x{105F3}" \
    "\\x{10D4A}-\\x{10D65}\\x{10D6F}-\\x{10D85}\\x{10EC2}-\\x{10EC4}\\x{1123F}-\\x{11240}" \
    "\\x{11380}-\\x{11389}\\x{1138B}\\x{1138E}\\x{11390}-\\x{113B5}\\x{113B7}\\x{113D1}" \
    "\\x{113D3}\\x{11BC0}-\\x{11BE0}\\x{11F02}\\x{11F04}-\\x{11F10}\\x{11F12}-\\x{11F33}" \
    "\\x{1342F}\\x{13441}-\\x{13446}\\x{13460}-\\x{143FA}\\x{16100}-\\x{1611D}\\x{16D40}-" \
    "\\x{16D6C}\\x{18CFF}\\x{1B132}\\x{1B155}\\x{1DF25}-\\x{1DF2A}\\x{1E030}-\\x{1E06D}" \
    "\\x{1E4D0}-\\x{1E4EB}\\x{1E5D0}-\\x{1E5ED}\\x{1E5F0}\\x{2B739}\\x{2EBF0}-\\x{2EE5D}" \
    "\\x{31350}-\\x{323AF}"
#define KX_N "\\p{N}" \
    "\\x{10D40}-\\x{10D49}\\x{116D0}-\\x{116E3}\\x{11BF0}-\\x{11BF9}\\x{11F50}-\\x{11F59}" \
    "\\x{16130}-\\x{16139}\\x{16D70}-\\x{16D79}\\x{1CCF0}-\\x{1CCF9}\\x{1D2C0}-\\x{1D2D3}" \
    "\\x{1E4F0}-\\x{1E4F9}\\x{1E5F1}-\\x{1E5FA}"
constexpr const char* SPLIT_PATTERN =
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)"
    "|[^\\r\\n" KX_L KX_N "]?[" KX_L "]+"
    "|[" KX_N "]{1,3}"
    "| ?[^" KX_WS KX_L KX_N "]+[\\r\\n]*"
    "|[" KX_WS "]*[\\r\\n]+"
    "|[" KX_WS "]+(?![^" KX_WS "])"
    "|[" KX_WS "]+";
#undef KX_WS
#undef KX_L
#undef KX_N

// Pieces up to this length merge by rescanning (fast for the short pieces of ordinary text);
// longer ones use a heap so that a long run of letters stays O(n log n).
constexpr std::size_t SCAN_MERGE_MAX = 48;

std::uint64_t hash_bytes(const unsigned char* p, std::size_t n) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xFF51AFD7ED558CCDull);
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    h = (h ^ v) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  if (n) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, n);
    h = (h ^ v) * 0x94D049BB133111EBull;
  }
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return h;
}

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with padding; false when the text is not that.
bool base64_decode(std::string_view in, std::string& out) {
  if (in.empty() || in.size() % 4 != 0) return false;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '=') {
      if (i + 2 < in.size()) return false;
      ++pad;
      continue;
    }
    if (pad) return false;
    const int v = base64_value(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return true;
}

class Encoding {
 public:
  explicit Encoding(const std::string& path) {
    load_ranks(path);
    compile_split();
  }
  ~Encoding() {
    if (split_) pcre2_code_free(split_);
  }
  Encoding(const Encoding&) = delete;
  Encoding& operator=(const Encoding&) = delete;

  std::uint32_t rank_of(const unsigned char* p, std::size_t n) const {
    if (n == 1) return byte_rank_[*p];
    // Merging a long run asks about many joins longer than any token.
    if (n > longest_) return NO_RANK;
    return rank_of_hashed(p, n, hash_bytes(p, n));
  }

  std::uint32_t rank_of_hashed(const unsigned char* p, std::size_t n, std::uint64_t h) const {
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.entry) return NO_RANK;
      if (s.tag != tag) continue;
      const Entry& e = entries_[s.entry - 1];
      if (e.length == n && std::memcmp(bytes_.data() + e.offset, p, n) == 0) return e.rank;
    }
  }

  const pcre2_code* split() const { return split_; }
  bool jit() const { return jit_; }

 private:
  struct Entry {
    std::uint32_t offset;
    std::uint32_t length;
    std::uint32_t rank;
  };
  struct Slot {
    std::uint32_t entry = 0;  // index + 1; 0 marks an empty slot
    std::uint32_t tag = 0;
  };

  [[noreturn]] static void fail(const std::string& path, std::size_t line, const std::string& why) {
    throw std::runtime_error("token rank file " + path + ", line " + std::to_string(line) + ": " + why);
  }

  void load_ranks(const std::string& path) {
    // Mapped rather than read: the text is scanned once and never copied.
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
      throw std::runtime_error("cannot read the token rank file " + path +
                               " (the program's data folder is missing or incomplete)");
    }
    const qint64 size = file.size();
    const uchar* mapped = size > 0 ? file.map(0, size) : nullptr;
    if (size > 0 && !mapped) throw std::runtime_error("cannot read the token rank file " + path);
    const std::string_view text(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(size));

    std::fill(std::begin(byte_rank_), std::end(byte_rank_), NO_RANK);
    const std::size_t estimate = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    entries_.reserve(estimate);
    bytes_.reserve(estimate * 7);

    std::size_t line_no = 0;
    std::string_view rest(text);
    while (!rest.empty()) {
      ++line_no;
      const std::size_t eol = rest.find('\n');
      std::string_view line = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) continue;
      const std::size_t blank = line.find(' ');
      if (blank == std::string_view::npos) fail(path, line_no, "expected \"BASE64 RANK\"");
      const std::size_t offset = bytes_.size();
      if (!base64_decode(line.substr(0, blank), bytes_)) fail(path, line_no, "bad Base64");
      const std::string_view rank_text = line.substr(blank + 1);
      std::uint32_t rank = 0;
      const auto [end, ec] = std::from_chars(rank_text.data(), rank_text.data() + rank_text.size(), rank);
      if (ec != std::errc() || end != rank_text.data() + rank_text.size() || rank == NO_RANK) {
        fail(path, line_no, "bad rank");
      }
      if (bytes_.size() > UINT32_MAX) fail(path, line_no, "file too large");
      entries_.push_back({static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(bytes_.size() - offset), rank});
    }
    if (entries_.empty()) throw std::runtime_error("token rank file " + path + " is empty");
    build_table(path, text);
    for (int b = 0; b < 256; ++b) {
      if (byte_rank_[b] == NO_RANK) {
        throw std::runtime_error("token rank file " + path + " lacks the single byte " + std::to_string(b));
      }
    }
  }

  std::uint64_t entry_hash(std::size_t k) const {
    return hash_bytes(reinterpret_cast<const unsigned char*>(bytes_.data() + entries_[k].offset), entries_[k].length);
  }

  // The table is built after all lines are read so that each slot can be fetched a little
  // ahead of its use: the build is bound by cache misses on the table, not by work.
  void build_table(const std::string& path, std::string_view text) {
    std::size_t capacity = 1024;
    while (capacity < entries_.size() * 2) capacity <<= 1;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    constexpr std::size_t AHEAD = 16;
    std::uint64_t ahead[AHEAD];
    const std::size_t count = entries_.size();
    for (std::size_t k = 0; k < std::min(AHEAD, count); ++k) ahead[k] = entry_hash(k);
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint64_t h = ahead[k % AHEAD];
      if (k + AHEAD < count) {
        ahead[k % AHEAD] = entry_hash(k + AHEAD);
        __builtin_prefetch(&slots_[ahead[k % AHEAD] & mask_], 1);
      }
      const Entry& entry = entries_[k];
      const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data() + entry.offset);
      const auto tag = static_cast<std::uint32_t>(h >> 32);
      std::size_t i = h & mask_;
      for (; slots_[i].entry; i = (i + 1) & mask_) {
        const Entry& other = entries_[slots_[i].entry - 1];
        if (slots_[i].tag == tag && other.length == entry.length &&
            std::memcmp(bytes_.data() + other.offset, p, entry.length) == 0) {
          fail(path, line_of_entry(text, k), "token listed twice");
        }
      }
      slots_[i] = {static_cast<std::uint32_t>(k + 1), tag};
      longest_ = std::max<std::size_t>(longest_, entry.length);
      if (entry.length == 1) byte_rank_[p[0]] = entry.rank;
    }
  }

  // Line number of the k-th token line (blank lines are skipped when reading); for errors only.
  static std::size_t line_of_entry(std::string_view text, std::size_t k) {
    std::size_t line_no = 0;
    for (std::size_t at = 0; at < text.size();) {
      ++line_no;
      std::size_t eol = text.find('\n', at);
      if (eol == std::string_view::npos) eol = text.size();
      std::string_view line = text.substr(at, eol - at);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty() && k-- == 0) return line_no;
      at = eol + 1;
    }
    return line_no;
  }

  void compile_split() {
    int error = 0;
    PCRE2_SIZE offset = 0;
    split_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(SPLIT_PATTERN), PCRE2_ZERO_TERMINATED,
                           PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    if (!split_) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error, message, sizeof message);
      throw std::runtime_error(std::string("token split pattern: ") + reinterpret_cast<char*>(message));
    }
    // Without JIT the interpreter still gives the same pieces, only slower.
    jit_ = pcre2_jit_compile(split_, PCRE2_JIT_COMPLETE) == 0;
  }

  std::string bytes_;
  std::vector<Entry> entries_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t longest_ = 0;  // bytes of the longest token
  std::uint32_t byte_rank_[256];
  pcre2_code* split_ = nullptr;
  bool jit_ = false;
};

std::once_flag g_load_once;
std::unique_ptr<Encoding> g_encoding;

const Encoding& encoding() {
  std::call_once(g_load_once, [] { g_encoding = std::make_unique<Encoding>(resource_path(RANK_FILE)); });
  return *g_encoding;
}

// The ids of pieces met before that are not tokens themselves: ordinary text repeats its
// words, and a hit skips the merge. Open addressing over flat arrays; emptied when full.
class PieceCache {
 public:
  // Ids of the piece, or nullptr; `count` receives their number.
  const std::uint32_t* find(const unsigned char* p, std::size_t n, std::uint64_t h, std::uint32_t& count) const {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.count) return nullptr;
      if (s.hash == h && s.key_length == n && std::memcmp(keys_.data() + s.key, p, n) == 0) {
        count = s.count;
        return ids_.data() + s.ids;
      }
    }
  }

  void add(const unsigned char* p, std::size_t n, std::uint64_t h, const std::vector<std::uint32_t>& ids) {
    if (n > MAX_PIECE || ids.empty() || ids.size() > UINT16_MAX) return;
    if (size_ + 1 > slots_.size() / 2) grow();
    std::size_t i = h & mask_;
    while (slots_[i].count) i = (i + 1) & mask_;
    slots_[i] = {h, static_cast<std::uint32_t>(keys_.size()), static_cast<std::uint32_t>(ids_.size()),
                 static_cast<std::uint16_t>(n), static_cast<std::uint16_t>(ids.size())};
    keys_.append(reinterpret_cast<const char*>(p), n);
    ids_.insert(ids_.end(), ids.begin(), ids.end());
    ++size_;
  }

  static constexpr std::size_t MAX_PIECE = 128;  // longer pieces rarely repeat

 private:
  static constexpr std::size_t MAX_SLOTS = 1 << 16;  // about 2 MB with keys and ids
  struct Slot {
    std::uint64_t hash;
    std::uint32_t key;    // offset in keys_
    std::uint32_t ids;    // offset in ids_
    std::uint16_t key_length;
    std::uint16_t count;  // 0 marks an empty slot
  };

  void grow() {
    if (slots_.size() >= MAX_SLOTS) {  // full: start again rather than grow without bound
      std::fill(slots_.begin(), slots_.end(), Slot{});
      keys_.clear();
      ids_.clear();
      size_ = 0;
      return;
    }
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (!s.count) continue;
      std::size_t i = s.hash & mask_;
      while (slots_[i].count) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
  std::string keys_;
  std::vector<std::uint32_t> ids_;
};

// Per-thread state: the regex match block, the piece cache and scratch space for merging.
struct ThreadState {
  pcre2_match_data* match = nullptr;
  PieceCache cache;
  std::vector<std::uint32_t> merged;

  // Scratch for merging.
  std::vector<std::size_t> starts;
  std::vector<std::uint32_t> ranks;
  std::vector<std::uint32_t> next;
  std::vector<std::uint32_t> prev;

  ThreadState() {
    match = pcre2_match_data_create(1, nullptr);
    if (!match) throw std::bad_alloc();
  }
  ~ThreadState() { pcre2_match_data_free(match); }
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;
};

ThreadState& thread_state() {
  thread_local ThreadState state;
  return state;
}

// Byte-pair merge of one piece: repeatedly joins the adjacent pair whose joined bytes have the
// lowest rank, the leftmost on a tie, until no adjacent pair is a token. Appends the ranks of
// the resulting parts to `out`.
void merge_by_scan(const Encoding& enc, const unsigned char* p, std::size_t n, ThreadState& ts,
                   std::vector<std::uint32_t>& out) {
  auto& starts = ts.starts;
  auto& ranks = ts.ranks;  // ranks[i]: rank of parts i and i+1 joined
  starts.resize(n + 1);
  ranks.assign(n + 1, NO_RANK);
  for (std::size_t i = 0; i <= n; ++i) starts[i] = i;
  std::size_t parts = n;  // starts[parts] == n closes the last part
  for (std::size_t i = 0; i + 1 < parts; ++i) ranks[i] = enc.rank_of(p + i, 2);
  const auto pair_rank = [&](std::size_t i) {
    return i + 2 <= parts ? enc.rank_of(p + starts[i], starts[i + 2] - starts[i]) : NO_RANK;
  };
  while (parts > 1) {
    std::uint32_t best = NO_RANK;
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < parts; ++i) {
      if (ranks[i] < best) {
        best = ranks[i];
        at = i;
      }
    }
    if (best == NO_RANK) break;
    // Join part at+1 into part at.
    for (std::size_t i = at + 1; i < parts; ++i) {
      starts[i] = starts[i + 1];
      ranks[i] = ranks[i + 1];
    }
    --parts;
    starts[parts] = n;
    ranks[at] = pair_rank(at);
    if (at > 0) ranks[at - 1] = pair_rank(at - 1);
  }
  for (std::size_t i = 0; i < parts; ++i) out.push_back(enc.rank_of(p + starts[i], starts[i + 1] - starts[i]));
}

// The same merge with a heap of candidate pairs and a linked list of parts: O(n log n).
void merge_by_heap(const Encoding& enc, const unsigned char* p, std::size_t n, ThreadState& ts,
                   std::vector<std::uint32_t>& out) {
  constexpr std::uint32_t NONE = UINT32_MAX;
  auto& next = ts.next;  // part starting at byte i: next[i] is where the following part starts
  auto& prev = ts.prev;
  auto& ranks = ts.ranks;  // ranks[i]: rank of the part at i joined with the following one
  next.resize(n);
  prev.resize(n);
  ranks.resize(n);
  const auto end_of = [&](std::uint32_t i) -> std::size_t { return next[i] == NONE ? n : next[i]; };
  const auto pair_rank = [&](std::uint32_t i) {
    if (next[i] == NONE) return NO_RANK;
    return enc.rank_of(p + i, end_of(next[i]) - i);
  };
  // A candidate is rank << 32 | start: ordering the numbers orders by rank, then leftmost.
  const auto candidate = [](std::uint32_t rank, std::uint32_t i) { return std::uint64_t{rank} << 32 | i; };
  std::vector<std::uint64_t> storage;
  storage.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    next[i] = i + 1 < n ? i + 1 : NONE;
    prev[i] = i > 0 ? i - 1 : NONE;
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    ranks[i] = pair_rank(i);
    if (ranks[i] != NO_RANK) storage.push_back(candidate(ranks[i], i));
  }
  std::priority_queue<std::uint64_t, std::vector<std::uint64_t>, std::greater<>> heap(std::greater<>(),
                                                                                       std::move(storage));
  while (!heap.empty()) {
    const auto rank = static_cast<std::uint32_t>(heap.top() >> 32);
    const auto i = static_cast<std::uint32_t>(heap.top());
    heap.pop();
    // Stale: the part was swallowed or its pair changed since (a changed pair has other bytes,
    // hence another rank).
    if (ranks[i] != rank) continue;
    const std::uint32_t j = next[i];
    next[i] = next[j];
    if (next[j] != NONE) prev[next[j]] = i;
    ranks[j] = NO_RANK;
    ranks[i] = pair_rank(i);
    if (ranks[i] != NO_RANK) heap.push(candidate(ranks[i], i));
    if (prev[i] != NONE) {
      const std::uint32_t h = prev[i];
      ranks[h] = pair_rank(h);
      if (ranks[h] != NO_RANK) heap.push(candidate(ranks[h], h));
    }
  }
  for (std::uint32_t i = 0; i != NONE; i = next[i]) out.push_back(enc.rank_of(p + i, end_of(i) - i));
}

template <bool KeepIds>
std::size_t encode_piece(const Encoding& enc, const unsigned char* p, std::size_t n, ThreadState& ts,
                         std::vector<std::uint32_t>& out) {
  if (n == 1) {
    if constexpr (KeepIds) out.push_back(enc.rank_of(p, 1));
    return 1;
  }
  const std::uint64_t h = hash_bytes(p, n);
  const std::uint32_t whole = enc.rank_of_hashed(p, n, h);
  if (whole != NO_RANK) {
    if constexpr (KeepIds) out.push_back(whole);
    return 1;
  }
  std::uint32_t count = 0;
  if (const std::uint32_t* ids = ts.cache.find(p, n, h, count)) {
    if constexpr (KeepIds) out.insert(out.end(), ids, ids + count);
    return count;
  }
  auto& merged = ts.merged;
  merged.clear();
  if (n <= SCAN_MERGE_MAX) merge_by_scan(enc, p, n, ts, merged);
  else merge_by_heap(enc, p, n, ts, merged);
  ts.cache.add(p, n, h, merged);
  if constexpr (KeepIds) out.insert(out.end(), merged.begin(), merged.end());
  return merged.size();
}

template <bool KeepIds>
std::size_t encode(std::string_view text, std::vector<std::uint32_t>& out) {
  if (text.empty()) return 0;
  const Encoding& enc = encoding();
  ThreadState& ts = thread_state();
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(ts.match);

  // The first search checks the whole text once; the rest skip the check, which would
  // otherwise run over the remaining text on every call and make the split quadratic.
  std::string repaired;
  int rc = pcre2_match(enc.split(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, ts.match,
                       nullptr);
  if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) {
    repaired = sanitize_utf8(text);
    text = repaired;
    rc = pcre2_match(enc.split(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, PCRE2_NO_UTF_CHECK,
                     ts.match, nullptr);
  }
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  const std::size_t length = text.size();
  std::size_t count = 0;
  for (;;) {
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(rc, message, sizeof message);
      throw std::runtime_error(std::string("token split failed: ") + reinterpret_cast<char*>(message));
    }
    const std::size_t begin = ovector[0];
    const std::size_t end = ovector[1];
    if (end <= begin) break;  // the pattern has no empty match; guard the loop all the same
    count += encode_piece<KeepIds>(enc, subject + begin, end - begin, ts, out);
    if (end >= length) break;
    rc = enc.jit() ? pcre2_jit_match(enc.split(), subject, length, end, PCRE2_NO_UTF_CHECK, ts.match, nullptr)
                   : pcre2_match(enc.split(), subject, length, end, PCRE2_NO_UTF_CHECK, ts.match, nullptr);
  }
  return count;
}

}  // namespace

std::size_t count_tokens(std::string_view utf8_text) {
  std::vector<std::uint32_t> unused;
  return encode<false>(utf8_text, unused);
}

std::vector<std::uint32_t> encode_tokens(std::string_view utf8_text) {
  std::vector<std::uint32_t> ids;
  ids.reserve(utf8_text.size() / 3 + 1);
  encode<true>(utf8_text, ids);
  return ids;
}

void load_token_ranks() { encoding(); }

}  // namespace korvex
