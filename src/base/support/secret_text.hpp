// A text that carries a secret (a pairing token, a header that holds one), overwritten
// before its bytes are let go. Used by remote control and the outbound clients for the
// copies of a secret they hold; it never logs or shows its text.
#pragma once

#include <string>
#include <string_view>

#include "base/support/crypto_primitives.hpp"

namespace larkspan {

/// A text that carries a secret (a token, a header that holds one): its bytes are
/// overwritten before they are let go, and so are those of every copy it makes. Moves copy
/// and wipe too, so a moved-from holder leaves nothing behind.
class SecretText {
 public:
  SecretText() = default;
  /// Takes the text; the caller's string is left as zeros of its length.
  explicit SecretText(std::string&& text) : text_(text) { larkspan::crypto::wipe(text); }
  SecretText(const SecretText& other) = default;
  SecretText(SecretText&& other) : text_(other.text_) { other.wipe(); }
  SecretText& operator=(const SecretText& other) {
    if (this != &other) {
      wipe();
      text_.clear();
      text_ = other.text_;
    }
    return *this;
  }
  SecretText& operator=(SecretText&& other) {
    if (this != &other) {
      *this = static_cast<const SecretText&>(other);
      other.wipe();
    }
    return *this;
  }
  ~SecretText() { wipe(); }

  std::string_view view() const { return text_; }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  /// Overwrites the bytes with zeros; the length stays.
  void wipe() { larkspan::crypto::wipe(text_); }

 private:
  std::string text_;
};

}  // namespace larkspan
