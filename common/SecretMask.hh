#pragma once
// The secrets of a query or opaque text, masked for a log line.
//
// One rule for every line that prints a request's query, a client's opaque,
// a capability or a manager query (the gateway's lines and the node's): the
// text is split at each "&" as it arrived, and a field's value is masked
// whole, up to that "&", when
// - its key names a credential (see IsSecretKey), judged as it came and
//   decoded, or
// - the field holds such a key after a "&" or "?" of its own, raw or escaped
//   at any depth ("a=1?authz=..", "tok=ab%26access_token%3D..",
//   "w=sss%253Fcap.sym%253D.."): a later decoding or the node's splitting at
//   "?" would make that key a field of its own, or
// - its value, raw or decoded, is such a key's field ("x=access_token%3D..",
//   "x=access_token=..": the gateway hands the first on as the second).
// A "?" inside a value never ends it. A field whose key itself holds an
// escaped "=" (or that has no "=" but holds such a key once decoded) is
// masked whole, key included, when any text of it before an "=" (from a
// "&", "?" or "=" of its own on) names a credential once decoded
// ("x%3Daccess_token=..": the key may end at either "="). The mask shows
// only the length of what it hides.
//
// Cost: one pass over the text; a field is decoded only when it holds a "%",
// on the stack unless it is longer than 512 bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace kiv::common::secrets {

//! What a mask looks like: "<masked:N>" in the node's lines, "<redacted N
//! bytes>" in the gateway's; N is the length of the value as it arrived.
enum class MaskForm { kMasked, kRedacted };

//! True for a key that names a credential, compared with its %XX escapes
//! decoded, without surrounding white space or "+" and without regard to
//! case: the capability ("cap.sym", "cap.msg"), "authz", "access_token",
//! "sig", and every key ending in a word of EndsWithSecretWord (the copy key
//! "tpc.key", the obfuscation and encryption keys, "X-Amz-Signature",
//! "X-Amz-Security-Token", "X-Amz-Credential", "client_secret", ...).
bool IsSecretKey(std::string_view key);

//! True when name (already decoded) ends, without regard to case and
//! without trailing white space or "+", in "token", "signature", "secret",
//! "key", "credential", "password" or "passwd": the words of a credential's
//! name, for query keys and header names alike.
bool EndsWithSecretWord(std::string_view name);

//! Appends text (a query or opaque as it arrived) to out, every secret
//! masked by the rule above.
void AppendMasked(std::string& out, std::string_view text, MaskForm form);

//! The text with every secret masked (AppendMasked into a new string).
std::string Masked(std::string_view text, MaskForm form);

} // namespace kiv::common::secrets
