#include "common/SecretMask.hh"

#include "common/HexDigit.hh"

#include <charconv>

namespace kiv::common::secrets {

namespace {

//! Decodes in into out (room for in.size() bytes) until no %XX escape is
//! left, as any number of decodings one after the other would: each escape
//! is decoded as soon as its last digit is written, and a decoded byte may
//! complete an escape before it ("%25%32%36" is "&"). One pass; returns the
//! decoded length.
size_t DecodeFully(std::string_view in, char* out)
{
  size_t n = 0;

  for (const char c : in) {
    out[n++] = c;

    while (n >= 3 && out[n - 3] == '%') {
      const int hi = kiv::common::HexDigitValue(out[n - 2]);
      const int lo = kiv::common::HexDigitValue(out[n - 1]);

      if (hi < 0 || lo < 0) {
        break;
      }

      out[n - 3] = static_cast<char>(hi * 16 + lo);
      n -= 2;
    }
  }

  return n;
}

//! A piece of text as it reads once fully decoded: the text itself when it
//! holds no "%", else its decoded copy (on the stack up to 512 bytes)
class Decoded {
public:
  explicit Decoded(std::string_view in) : mView(in)
  {
    if (in.find('%') == std::string_view::npos) {
      return;
    }

    char* room = mRoom;

    if (in.size() > sizeof(mRoom)) {
      mHeap.resize(in.size());
      room = mHeap.data();
    }

    mView = std::string_view(room, DecodeFully(in, room));
  }

  Decoded(const Decoded&) = delete;
  Decoded& operator=(const Decoded&) = delete;

  std::string_view View() const { return mView; }

private:
  char mRoom[512];
  std::string mHeap;
  std::string_view mView;
};

bool IsBlank(char c)
{
  // "+" is a blank in a query's form encoding
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' ||
         c == '\f' || c == '+';
}

std::string_view Trimmed(std::string_view s)
{
  while (!s.empty() && IsBlank(s.front())) {
    s.remove_prefix(1);
  }

  while (!s.empty() && IsBlank(s.back())) {
    s.remove_suffix(1);
  }

  return s;
}

char Lower(char c)
{
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

//! s ends with lower (given in lower case), s compared without regard to
//! case
bool EndsWithNoCase(std::string_view s, std::string_view lower)
{
  if (s.size() < lower.size()) {
    return false;
  }

  s.remove_prefix(s.size() - lower.size());

  for (size_t i = 0; i < lower.size(); ++i) {
    if (Lower(s[i]) != lower[i]) {
      return false;
    }
  }

  return true;
}

bool EndsWithWord(std::string_view trimmed)
{
  static constexpr std::string_view kWords[] = {
    "token", "signature", "secret", "key", "credential", "password", "passwd"};

  for (const std::string_view w : kWords) {
    if (EndsWithNoCase(trimmed, w)) {
      return true;
    }
  }

  return false;
}

//! The rule for a key's name once decoded
bool IsSecretName(std::string_view decoded)
{
  static constexpr std::string_view kNames[] = {"cap.sym", "cap.msg", "authz",
                                                "access_token", "sig"};
  const std::string_view name = Trimmed(decoded);

  for (const std::string_view n : kNames) {
    if (name.size() == n.size() && EndsWithNoCase(name, n)) {
      return true;
    }
  }

  return EndsWithWord(name);
}

//! True when decoded text, split at every "&" and "?", holds a piece with a
//! secret's name before one of its "=": its text before its first "=", or
//! between two of them (a key that held an escaped "=" ends at any of them:
//! "x=access_token=.." may be the key "x=access_token")
bool HoldsSecretKey(std::string_view decoded)
{
  size_t name = 0;

  for (size_t i = 0; i < decoded.size(); ++i) {
    const char c = decoded[i];

    if (c == '&' || c == '?') {
      name = i + 1;
    } else if (c == '=') {
      if (IsSecretName(decoded.substr(name, i - name))) {
        return true;
      }

      name = i + 1;
    }
  }

  return false;
}

//! The last piece of a key, after its last "&" or "?": the name its value
//! belongs to ("/?cap.sym", "a%26authz" once decoded)
std::string_view LastPiece(std::string_view key)
{
  for (size_t i = key.size(); i > 0; --i) {
    if (key[i - 1] == '&' || key[i - 1] == '?') {
      key.remove_prefix(i);
      break;
    }
  }

  return key;
}

void AppendMask(std::string& out, size_t length, MaskForm form)
{
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof(digits), length).ptr;
  const std::string_view n(digits, static_cast<size_t>(end - digits));

  if (form == MaskForm::kMasked) {
    out += "<masked:";
    out += n;
    out += '>';
  } else {
    out += "<redacted ";
    out += n;
    out += " bytes>";
  }
}

//! Appends one field (the text between two "&" as it arrived)
void AppendField(std::string& out, std::string_view field, MaskForm form)
{
  const size_t eq = field.find('=');

  if (eq == std::string_view::npos) {
    // without "=" and "%" it names nothing; an escaped "=" may name a secret
    // once decoded
    if (field.find('%') != std::string_view::npos &&
        HoldsSecretKey(Decoded(field).View())) {
      AppendMask(out, field.size(), form);
    } else {
      out.append(field);
    }

    return;
  }

  const std::string_view value = field.substr(eq + 1);
  const Decoded key(field.substr(0, eq));

  if (key.View().find('=') != std::string_view::npos) {
    // an escaped "=" in the key: a value may begin inside the key once it
    // is decoded, so the field is judged and masked whole ("=" is no hex
    // digit: no escape reaches across the raw one)
    if (HoldsSecretKey(Decoded(field).View())) {
      AppendMask(out, field.size(), form);
    } else {
      out.append(field);
    }

    return;
  }

  // the name this value belongs to is the key's last piece
  // ("/?cap.sym=..", "a%26authz=.."), judged as it came and decoded
  bool secret = IsSecretName(LastPiece(key.View())) ||
                IsSecretName(LastPiece(field.substr(0, eq)));

  if (!secret) {
    // The value as it reads once decoded, from its start: it may hold a
    // secret's field ("x=access_token%3D..", which the gateway hands on as
    // "x=access_token=..") or one after a separator of its own
    secret = HoldsSecretKey(Decoded(value).View());
  }

  if (secret) {
    out.append(field.substr(0, eq + 1));
    AppendMask(out, value.size(), form);
  } else {
    out.append(field);
  }
}

} // namespace

bool IsSecretKey(std::string_view key)
{
  return IsSecretName(Decoded(key).View());
}

bool EndsWithSecretWord(std::string_view name)
{
  return EndsWithWord(Trimmed(name));
}

void AppendMasked(std::string& out, std::string_view text, MaskForm form)
{
  // a mask is at most a few bytes longer than the value it hides
  out.reserve(out.size() + text.size() + 64);
  size_t start = 0;

  for (;;) {
    const size_t amp = text.find('&', start);
    const size_t end = amp == std::string_view::npos ? text.size() : amp;
    AppendField(out, text.substr(start, end - start), form);

    if (end >= text.size()) {
      return;
    }

    out += '&';
    start = end + 1;
  }
}

std::string Masked(std::string_view text, MaskForm form)
{
  std::string out;
  AppendMasked(out, text, form);
  return out;
}

} // namespace kiv::common::secrets
