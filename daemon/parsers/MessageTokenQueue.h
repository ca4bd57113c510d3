#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

// One token of the HTTP and MIME lexers. Kinds and texts are compared as exact byte strings.
struct MessageToken {
  // Always one of the lexers' kind names, which live for the whole program: tokens are made and
  // moved for every word of a message, and a kind costs no copy this way.
  std::string_view kind;
  std::string text;
  // A lexer may leave a long text in its message and give only where it lies (then `text` is
  // empty): a part's data is copied out once, when it is taken, not when it is lexed.
  std::size_t textFrom = 0;
  std::size_t textLength = 0;
};

// The two-token lookahead both message parsers read their lexer through. Priming lexes the
// first two tokens; from then on every token taken is replaced by a freshly lexed one, so the
// queue holds two entries until a lexer reports an error. A lexer either returns its token or
// fills the slot it is handed (which holds an old token).
class MessageTokenQueue {
 public:
  static constexpr const char* kErrorKind = "TOKEN_ERROR";
  static constexpr const char* kEofKind = "TOKEN_EOF";

  void clear() {
    count_ = 0;
    head_ = 0;
    primed_ = false;
  }

  // Lexes the first two tokens; false when either is an error or the end of input (the queue
  // then stays unprimed).
  template <typename Lex>
  bool prime(Lex&& lex) {
    for (int i = 0; i < 2; ++i) {
      MessageToken& slot = slots_[(head_ + count_) & 1];
      fill(slot, lex);
      if (slot.kind == kErrorKind || slot.kind == kEofKind) return false;
      ++count_;
    }
    primed_ = true;
    return true;
  }

  // Hands out the front token and lexes one more behind the other; an error token when the
  // queue doesn't hold its two entries.
  template <typename Lex>
  MessageToken next(Lex&& lex) {
    if (count_ != 2) return {kErrorKind, {}};
    MessageToken front = std::move(slots_[head_]);
    skip(lex);
    return front;
  }

  // next() for a token nobody reads: the front is dropped where it lies.
  template <typename Lex>
  void skip(Lex&& lex) {
    if (count_ != 2) return;
    // While the lexer runs, the queue holds only the entry that was second.
    head_ ^= 1;
    count_ = 1;
    fill(slots_[head_ ^ 1], lex);
    count_ = 2;
  }

  // The front of the queue and the entry after it; an empty token when the queue is short.
  const MessageToken& peek() const { return count_ == 0 ? none() : slots_[head_]; }
  const MessageToken& second() const { return count_ < 2 ? none() : slots_[head_ ^ 1]; }

  bool primed() const { return primed_; }
  bool empty() const { return count_ == 0; }

 private:
  template <typename Lex>
  static void fill(MessageToken& slot, Lex& lex) {
    if constexpr (std::is_invocable_v<Lex&, MessageToken&>)
      lex(slot);
    else
      slot = lex();
  }

  static const MessageToken& none() {
    static const MessageToken empty;
    return empty;
  }

  bool primed_ = false;
  // Two slots used in turn; head_ is the front.
  std::array<MessageToken, 2> slots_;
  std::uint8_t head_ = 0;
  std::uint8_t count_ = 0;
};
