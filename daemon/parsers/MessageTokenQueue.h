#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <utility>

// One token of the HTTP and MIME lexers. Kinds and texts are compared as exact byte strings.
struct MessageToken {
  std::string kind;
  std::string text;
  // A lexer may leave a long text in its message and give only where it lies (then `text` is
  // empty): a part's data is copied out once, when it is taken, not when it is lexed.
  std::size_t textFrom = 0;
  std::size_t textLength = 0;
};

// The two-token lookahead both message parsers read their lexer through. Priming lexes the
// first two tokens; from then on every token taken is replaced by a freshly lexed one, so the
// queue holds two entries until a lexer reports an error.
class MessageTokenQueue {
 public:
  static constexpr const char* kErrorKind = "TOKEN_ERROR";
  static constexpr const char* kEofKind = "TOKEN_EOF";

  void clear() {
    queue_.clear();
    primed_ = false;
  }

  // Lexes the first two tokens; false when either is an error or the end of input (the queue
  // then stays unprimed).
  template <typename Lex>
  bool prime(Lex&& lex) {
    for (int i = 0; i < 2; ++i) {
      MessageToken token = lex();
      if (token.kind == kErrorKind || token.kind == kEofKind) return false;
      queue_.push_back(std::move(token));
    }
    primed_ = true;
    return true;
  }

  // Hands out the front token and lexes one more behind the other; an error token when the
  // queue doesn't hold its two entries.
  template <typename Lex>
  MessageToken next(Lex&& lex) {
    if (queue_.size() != 2) return {kErrorKind, {}};
    MessageToken front = std::move(queue_.front());
    queue_.pop_front();
    queue_.push_back(lex());
    return front;
  }

  // The front of the queue and the entry after it; an empty token when the queue is short.
  const MessageToken& peek() const { return queue_.empty() ? none() : queue_.front(); }
  const MessageToken& second() const { return queue_.size() < 2 ? none() : queue_[1]; }

  bool primed() const { return primed_; }
  bool empty() const { return queue_.empty(); }

 private:
  static const MessageToken& none() {
    static const MessageToken empty;
    return empty;
  }

  bool primed_ = false;
  std::deque<MessageToken> queue_;
};
