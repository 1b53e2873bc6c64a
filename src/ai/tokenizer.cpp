#include "ai/tokenizer.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "core/base64.hpp"
#include "core/c_deleter.hpp"

namespace kd {

std::string_view cl100k_rank_table();

namespace {

// The cl100k split pattern. White space is spelled out as JavaScript's \s so the pieces
// match the npm tokenizer the counts are checked against (PCRE2's \s differs on U+FEFF).
#define KD_WS              \
    "\\t\\n\\x{0B}\\f\\r " \
    "\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}"
constexpr const char* kPattern =
    "'s|'S|'t|'T|'re|'rE|'Re|'RE|'ve|'vE|'Ve|'VE|'m|'M|'ll|'lL|'Ll|'LL|'d|'D"
    "|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+"
    "|\\p{N}{1,3}"
    "| ?[^" KD_WS
    "\\p{L}\\p{N}]+[\\r\\n]*"
    "|[" KD_WS
    "]*[\\r\\n]+"
    "|[" KD_WS "]+(?![^" KD_WS
    "])"
    "|[" KD_WS "]+";
#undef KD_WS

struct Special {
    std::string_view text;
    TokenId id;
};
constexpr std::array<Special, 5> kSpecials{{{"<|endoftext|>", 100257},
                                            {"<|fim_prefix|>", 100258},
                                            {"<|fim_middle|>", 100259},
                                            {"<|fim_suffix|>", 100260},
                                            {"<|endofprompt|>", 100276}}};

constexpr TokenId kNoRank = 0xFFFFFFFFu;

std::uint64_t hash_bytes(std::string_view s) {
    // FNV-1a over 8-byte words: tokens are short, so a plain mix is enough.
    std::uint64_t h = 0xcbf29ce484222325ull ^ s.size();
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        h = (h ^ w) * 0x100000001b3ull;
        h ^= h >> 29;
    }
    for (; i < s.size(); ++i) h = (h ^ static_cast<unsigned char>(s[i])) * 0x100000001b3ull;
    h ^= h >> 32;
    return h * 0x9E3779B97F4A7C15ull;
}

using Code = std::unique_ptr<pcre2_code, CDeleter<&pcre2_code_free>>;
using MatchData = std::unique_ptr<pcre2_match_data, CDeleter<&pcre2_match_data_free>>;

}  // namespace

struct Tokenizer::Impl {
    std::string bytes;                   // every token's bytes, back to back, in rank order
    std::vector<std::uint32_t> offsets;  // rank -> start in `bytes`; one extra at the end
    std::vector<std::uint32_t> slots;    // open addressing: rank + 1, 0 for empty
    std::uint64_t mask = 0;
    std::size_t max_token_len = 0;
    Code pattern;

    std::string_view token(TokenId r) const {
        return std::string_view(bytes).substr(offsets[r], offsets[r + 1] - offsets[r]);
    }

    TokenId rank(std::string_view s) const {
        if (s.size() > max_token_len) return kNoRank;
        for (std::uint64_t i = hash_bytes(s) & mask;; i = (i + 1) & mask) {
            std::uint32_t v = slots[i];
            if (v == 0) return kNoRank;
            if (token(v - 1) == s) return v - 1;
        }
    }

    void index() {
        std::size_t n = offsets.size() - 1;
        std::size_t cap = 1;
        while (cap < n * 2) cap <<= 1;
        slots.assign(cap, 0);
        mask = cap - 1;
        for (TokenId r = 0; r < n; ++r) {
            auto t = token(r);
            max_token_len = std::max(max_token_len, t.size());
            std::uint64_t i = hash_bytes(t) & mask;
            while (slots[i] != 0) i = (i + 1) & mask;
            slots[i] = r + 1;
        }
    }

    void encode_piece(std::string_view piece, std::vector<TokenId>& out) const;
    void merge_small(std::string_view piece, std::vector<TokenId>& out) const;
    void merge_large(std::string_view piece, std::vector<TokenId>& out) const;
    void encode_ordinary(std::string_view text, pcre2_match_data* md,
                         std::vector<TokenId>& out) const;
    void split_valid(std::string_view text, pcre2_match_data* md, std::vector<TokenId>& out) const;
};

void Tokenizer::Impl::encode_piece(std::string_view piece, std::vector<TokenId>& out) const {
    if (TokenId r = rank(piece); r != kNoRank) {
        out.push_back(r);
        return;
    }
    // The scan-for-the-lowest-pair merge is quick on short pieces but quadratic; long pieces
    // (a run of one letter can be megabytes) go through the heap.
    if (piece.size() <= 64) {
        merge_small(piece, out);
    } else {
        merge_large(piece, out);
    }
}

void Tokenizer::Impl::merge_small(std::string_view piece, std::vector<TokenId>& out) const {
    // Part boundaries, and for each the rank of the pair that starts there.
    struct Part {
        std::uint32_t start;
        TokenId pair_rank;
    };
    std::array<Part, 66> parts;
    std::size_t n = piece.size() + 1;
    auto pair_rank = [&](std::size_t i) -> TokenId {
        if (i + 2 >= n) return kNoRank;
        return rank(piece.substr(parts[i].start, parts[i + 2].start - parts[i].start));
    };
    for (std::size_t i = 0; i < n; ++i) parts[i] = {static_cast<std::uint32_t>(i), kNoRank};
    for (std::size_t i = 0; i + 2 < n; ++i) parts[i].pair_rank = pair_rank(i);
    while (n > 2) {
        std::size_t best = 0;
        TokenId best_rank = kNoRank;
        for (std::size_t i = 0; i + 2 < n; ++i) {
            if (parts[i].pair_rank < best_rank) {
                best_rank = parts[i].pair_rank;
                best = i;
            }
        }
        if (best_rank == kNoRank) break;
        std::copy(parts.begin() + best + 2, parts.begin() + n, parts.begin() + best + 1);
        --n;
        parts[best].pair_rank = pair_rank(best);
        if (best > 0) parts[best - 1].pair_rank = pair_rank(best - 1);
    }
    for (std::size_t i = 0; i + 1 < n; ++i) {
        out.push_back(rank(piece.substr(parts[i].start, parts[i + 1].start - parts[i].start)));
    }
}

namespace {

// Candidate pairs by (rank, left start), lowest first. One bucket per rank with a bitmap over
// the ranks; inside a bucket, starts usually arrive in ascending order (the merge sweeps left to
// right), so they queue in a plain array and only the stragglers go into a small heap. This
// keeps a long run of one letter linear where one big heap would pay a cache miss per level.
class PairQueue {
  public:
    explicit PairQueue(std::size_t ranks)
        : words_((ranks + 63) / 64, 0), top_((words_.size() + 63) / 64, 0) {}

    void push(TokenId rank, std::uint32_t left) {
        Bucket& b = buckets_[rank];
        if (b.empty()) mark(rank);
        if (b.head == b.sorted.size() || left >= b.sorted.back()) {
            b.sorted.push_back(left);
        } else {
            b.heap.push_back(left);
            std::push_heap(b.heap.begin(), b.heap.end(), std::greater<>());
        }
    }

    bool pop(TokenId& rank, std::uint32_t& left) {
        auto t = std::find_if(top_.begin(), top_.end(), [](std::uint64_t w) { return w != 0; });
        if (t == top_.end()) return false;
        std::size_t word = static_cast<std::size_t>(t - top_.begin()) * 64 + std::countr_zero(*t);
        rank = static_cast<TokenId>(word * 64 + std::countr_zero(words_[word]));
        Bucket& b = buckets_[rank];
        bool from_sorted =
            b.heap.empty() || (b.head < b.sorted.size() && b.sorted[b.head] <= b.heap.front());
        if (from_sorted) {
            left = b.sorted[b.head++];
            if (b.head == b.sorted.size()) {
                b.sorted.clear();
                b.head = 0;
            }
        } else {
            left = b.heap.front();
            std::pop_heap(b.heap.begin(), b.heap.end(), std::greater<>());
            b.heap.pop_back();
        }
        if (b.empty()) unmark(rank);
        return true;
    }

  private:
    struct Bucket {
        std::vector<std::uint32_t> sorted;
        std::size_t head = 0;
        std::vector<std::uint32_t> heap;
        bool empty() const { return head == sorted.size() && heap.empty(); }
    };

    void mark(TokenId r) {
        words_[r / 64] |= std::uint64_t{1} << (r % 64);
        top_[r / 4096] |= std::uint64_t{1} << (r / 64 % 64);
    }
    void unmark(TokenId r) {
        words_[r / 64] &= ~(std::uint64_t{1} << (r % 64));
        if (words_[r / 64] == 0) top_[r / 4096] &= ~(std::uint64_t{1} << (r / 64 % 64));
    }

    std::unordered_map<TokenId, Bucket> buckets_;
    std::vector<std::uint64_t> words_;  // bit per rank: bucket not empty
    std::vector<std::uint64_t> top_;    // bit per word of words_: word not zero
};

}  // namespace

void Tokenizer::Impl::merge_large(std::string_view piece, std::vector<TokenId>& out) const {
    // Parts form a linked list keyed by their start byte. Candidate pairs come out lowest rank
    // first, leftmost on ties: the order of the plain merge. An entry may be stale (its left
    // part has grown or gone); it is taken only when the pair now starting there still has that
    // rank, and then no other pair comes before it, because every live pair has its own entry.
    const std::uint32_t n = static_cast<std::uint32_t>(piece.size());
    std::vector<std::uint32_t> next(n), prev(n);
    std::vector<std::uint8_t> alive(n, 1);
    for (std::uint32_t i = 0; i < n; ++i) {
        next[i] = i + 1;
        prev[i] = i == 0 ? 0 : i - 1;
    }
    auto pair_rank = [&](std::uint32_t left) -> TokenId {
        std::uint32_t right = next[left];
        if (right >= n) return kNoRank;
        return rank(piece.substr(left, next[right] - left));
    };
    PairQueue queue(offsets.size() - 1);
    auto offer = [&](std::uint32_t left) {
        if (TokenId r = pair_rank(left); r != kNoRank) queue.push(r, left);
    };
    for (std::uint32_t i = 0; i + 1 < n; ++i) offer(i);
    TokenId r;
    std::uint32_t left;
    while (queue.pop(r, left)) {
        if (!alive[left] || pair_rank(left) != r) continue;
        std::uint32_t right = next[left];
        alive[right] = 0;
        next[left] = next[right];
        if (next[right] < n) prev[next[right]] = left;
        if (left > 0) offer(prev[left]);
        offer(left);
    }
    for (std::uint32_t i = 0; i < n; i = next[i]) {
        out.push_back(rank(piece.substr(i, next[i] - i)));
    }
}

void Tokenizer::Impl::encode_ordinary(std::string_view text, pcre2_match_data* md,
                                      std::vector<TokenId>& out) const {
    // The JIT matcher does not check UTF-8, so only valid stretches reach it; a stray byte is
    // a piece of its own.
    while (!text.empty()) {
        std::size_t valid = valid_utf8_prefix(text);
        split_valid(text.substr(0, valid), md, out);
        if (valid == text.size()) return;
        encode_piece(text.substr(valid, 1), out);
        text.remove_prefix(valid + 1);
    }
}

void Tokenizer::Impl::split_valid(std::string_view text, pcre2_match_data* md,
                                  std::vector<TokenId>& out) const {
    auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    PCRE2_SIZE pos = 0;
    while (pos < text.size()) {
        int rc = pcre2_jit_match(pattern.get(), subject, text.size(), pos, 0, md, nullptr);
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        if (rc < 0 || ov[1] <= pos) {
            // The last alternatives match any character, so this is unreachable; keep the
            // bytes all the same.
            for (; pos < text.size(); ++pos) encode_piece(text.substr(pos, 1), out);
            return;
        }
        encode_piece(text.substr(ov[0], ov[1] - ov[0]), out);
        pos = ov[1];
    }
}

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::~Tokenizer() = default;

Result<std::unique_ptr<Tokenizer>> Tokenizer::build() {
    auto impl = std::make_unique<Impl>();
    std::string_view table = cl100k_rank_table();
    impl->bytes.reserve(table.size());
    impl->offsets.reserve(100257);
    while (!table.empty()) {
        auto nl = table.find('\n');
        if (nl == std::string_view::npos) return err("rank table: missing final line feed");
        auto decoded = base64_decode(table.substr(0, nl));
        if (!decoded) return err("rank table: " + decoded.error());
        impl->offsets.push_back(static_cast<std::uint32_t>(impl->bytes.size()));
        impl->bytes += *decoded;
        table.remove_prefix(nl + 1);
    }
    if (impl->offsets.size() != 100256) return err("rank table: unexpected size");
    impl->offsets.push_back(static_cast<std::uint32_t>(impl->bytes.size()));
    impl->index();

    int code = 0;
    PCRE2_SIZE offset = 0;
    impl->pattern.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED,
                                      PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK, &code, &offset,
                                      nullptr));
    if (!impl->pattern) return err("split pattern does not compile at " + std::to_string(offset));
    if (pcre2_jit_compile(impl->pattern.get(), PCRE2_JIT_COMPLETE) != 0) {
        return err("split pattern: JIT compilation failed");
    }
    return std::unique_ptr<Tokenizer>(new Tokenizer(std::move(impl)));
}

std::vector<TokenId> Tokenizer::encode(std::string_view text) const {
    std::vector<TokenId> out;
    out.reserve(text.size() / 3 + 1);
    MatchData md(pcre2_match_data_create_from_pattern(impl_->pattern.get(), nullptr));
    if (!md) throw std::bad_alloc();
    // Specials are cut out first; the text between them is split and merged as usual. Each
    // special's next occurrence is remembered so the scan stays linear.
    std::array<std::size_t, kSpecials.size()> next_at;
    for (std::size_t k = 0; k < kSpecials.size(); ++k) next_at[k] = text.find(kSpecials[k].text);
    std::size_t pos = 0;
    for (;;) {
        std::size_t best = std::string_view::npos;
        std::size_t which = 0;
        for (std::size_t k = 0; k < kSpecials.size(); ++k) {
            if (next_at[k] < pos) next_at[k] = text.find(kSpecials[k].text, pos);
            if (next_at[k] < best) {
                best = next_at[k];
                which = k;
            }
        }
        if (best == std::string_view::npos) {
            impl_->encode_ordinary(text.substr(pos), md.get(), out);
            break;
        }
        impl_->encode_ordinary(text.substr(pos, best - pos), md.get(), out);
        out.push_back(kSpecials[which].id);
        pos = best + kSpecials[which].text.size();
    }
    return out;
}

std::size_t Tokenizer::count(std::string_view text) const { return encode(text).size(); }

Result<std::string> Tokenizer::decode_bytes(std::span<const TokenId> ids) const {
    std::string out;
    for (TokenId id : ids) {
        if (id + 1 < impl_->offsets.size()) {
            out += impl_->token(id);
            continue;
        }
        auto sp = std::find_if(kSpecials.begin(), kSpecials.end(),
                               [&](const Special& s) { return s.id == id; });
        if (sp == kSpecials.end()) return err("Unknown token id " + std::to_string(id));
        out += sp->text;
    }
    return out;
}

Result<std::string> Tokenizer::decode(std::span<const TokenId> ids) const {
    auto bytes = decode_bytes(ids);
    if (!bytes) return bytes;
    if (valid_utf8_prefix(*bytes) != bytes->size()) return err("Decoded bytes are not valid UTF-8");
    return bytes;
}

const Tokenizer& tokenizer() {
    static std::unique_ptr<Tokenizer> instance;
    static std::once_flag once;
    std::call_once(once, [] {
        auto built = Tokenizer::build();
        if (!built) {
            std::fprintf(stderr, "fatal: the tokenizer failed to initialise: %s\n",
                         built.error().c_str());
            std::abort();
        }
        instance = std::move(*built);
    });
    return *instance;
}

std::size_t valid_utf8_prefix(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            return i;
        }
        if (i + len > s.size()) return i;
        auto c1 = static_cast<unsigned char>(s[i + 1]);
        if (c1 < lo || c1 > hi) return i;
        for (std::size_t k = 2; k < len; ++k) {
            auto c = static_cast<unsigned char>(s[i + k]);
            if (c < 0x80 || c > 0xBF) return i;
        }
        i += len;
    }
    return i;
}

}  // namespace kd
