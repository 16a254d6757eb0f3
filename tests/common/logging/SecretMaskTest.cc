// The one rule that masks the secrets of a logged query or opaque: which
// keys name a credential, which values hold one after a separator of their
// own (raw or escaped at any depth), where a mask ends, and what it looks
// like in the node's and in the gateway's lines.
#include "common/SecretMask.hh"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kiv::common::secrets;

namespace {

struct Row {
  std::string in;
  std::string out; // in the node's form, "<masked:N>"
};

void ExpectRows(const std::vector<Row>& rows)
{
  for (const auto& r : rows) {
    EXPECT_EQ(Masked(r.in, MaskForm::kMasked), r.out) << r.in;
  }
}

} // namespace

TEST(SecretMask, KeysThatNameACredential)
{
  for (const char* k : {"cap.sym",
                        "cap.msg",
                        "authz",
                        "access_token",
                        "sig",
                        "CAP.SYM",
                        "Authz",
                        "tpc.key",
                        "mgm.obfuscate.key",
                        "mgm.encryption.key",
                        "X-Amz-Signature",
                        "X-Amz-Security-Token",
                        "X-Amz-Credential",
                        "client_secret",
                        "api-Key",
                        "password",
                        "passwd",
                        "x-password",
                        "refresh_TOKEN",
                        "token",
                        " access_token",
                        "access_token ",
                        "access_token+",
                        "access_token%20",
                        "\tTOKEN",
                        "access%5Ftoken",
                        "access%255Ftoken",
                        "%61uthz",
                        "Signature"}) {
    EXPECT_TRUE(IsSecretKey(k)) << k;
  }
  for (const char* k : {"", "x", "xcap.sym", "cap.symx", "sign", "tokens",
                        "keyring", "mgm.fid", "mgm.path", "authzx", "sigs",
                        "mgm.logid", "xrd.wantprot", "key ring"}) {
    EXPECT_FALSE(IsSecretKey(k)) << k;
  }
  EXPECT_TRUE(EndsWithSecretWord("X-Auth-Token"));
  EXPECT_TRUE(EndsWithSecretWord("x-api-key "));
  EXPECT_FALSE(EndsWithSecretWord("keys-used"));
  EXPECT_FALSE(EndsWithSecretWord("sig"));
}

TEST(SecretMask, ValuesOfSecretKeysAreMaskedWholeUpToTheNextAmpersand)
{
  ExpectRows({
    {"", ""},
    {"&", "&"},
    {"a=1&cap.msg=secret&b=2&authz=tok",
     "a=1&cap.msg=<masked:6>&b=2&authz=<masked:3>"},
    {"cap.sym=abc&cap.msg=12345&mgm.fid=2a",
     "cap.sym=<masked:3>&cap.msg=<masked:5>&mgm.fid=2a"},
    {"mgm.obfuscate.key=o&mgm.encryption.key=e&x=1",
     "mgm.obfuscate.key=<masked:1>&mgm.encryption.key=<masked:1>&x=1"},
    {"xcap.sym=keep&fst.pcmd=rtlog", "xcap.sym=keep&fst.pcmd=rtlog"},
    {"token=1&tokens=2&keyring=3", "token=<masked:1>&tokens=2&keyring=3"},
    {"cap.msg=", "cap.msg=<masked:0>"},
    {"&&cap.sym=a&&", "&&cap.sym=<masked:1>&&"},
    // a "?" inside a secret's value, raw or escaped, does not end it
    {"authz=HEAD?TAIL&x=1", "authz=<masked:9>&x=1"},
    {"access_token=HEAD?TAIL", "access_token=<masked:9>"},
    {"access_token=HEAD%3FTAIL&x=1", "access_token=<masked:11>&x=1"},
    {"access_token=a?b?c=d", "access_token=<masked:7>"},
    // an escaped "&" does not end it either
    {"cap.sym=ab%26cd%3Fef&x=1", "cap.sym=<masked:12>&x=1"},
    {"token=head%26rest=x", "token=<masked:13>"},
    // keys compared decoded, trimmed and without regard to case
    {"access_token =t1&access_token+=t2&access_token%20=t3&\tTOKEN=t4",
     "access_token =<masked:2>&access_token+=<masked:2>&"
     "access_token%20=<masked:2>&\tTOKEN=<masked:2>"},
    {"sig=s1&password=p1&passwd=p2&x-password=p3&signature=s2&sign=1",
     "sig=<masked:2>&password=<masked:2>&passwd=<masked:2>&"
     "x-password=<masked:2>&signature=<masked:2>&sign=1"},
    // the name a value belongs to is the key's last piece
    {"/?cap.sym=abc&mgm.fid=1&cap.msg=12345&authz=tok&mgm.obfuscate.key=k",
     "/?cap.sym=<masked:3>&mgm.fid=1&cap.msg=<masked:5>&authz=<masked:3>&"
     "mgm.obfuscate.key=<masked:1>"},
    {"/?mgm.pcmd=commit&mgm.size=5", "/?mgm.pcmd=commit&mgm.size=5"},
    {"a?authz=tok", "a?authz=<masked:3>"},
    {"a%26authz=tok", "a%26authz=<masked:3>"},
    {"authz?x=1", "authz?x=1"},
  });
}

TEST(SecretMask, ValuesHoldingASecretKeyAfterASeparatorAreMaskedWhole)
{
  ExpectRows({
    // after an escaped "&": the node's decoding of each field keeps it
    {"tok=ab%26access_token%3DSECRET&x=1", "tok=<masked:26>&x=1"},
    {"tok=ab%26access_token=SECRET", "tok=<masked:24>"},
    {"x=1%26X-Amz-Signature%3Dabc", "x=<masked:25>"},
    // after a "?", raw or escaped
    {"a=1?authz=tok?b=2&c=3", "a=<masked:15>&c=3"},
    {"xrd.wantprot=sss?cap.sym=abc&cap.msg=12",
     "xrd.wantprot=<masked:15>&cap.msg=<masked:2>"},
    {"w=sss%3Fcap.sym%3Dabc&x=1%26y", "w=<masked:19>&x=1%26y"},
    // escaped twice or more: a later decoding would still make the key
    {"w=sss%253Fcap.sym%253Dabc", "w=<masked:23>"},
    {"w=1%2526authz%253Dabc", "w=<masked:19>"},
    {"w=1%25%32%36authz=abc", "w=<masked:19>"},
    {"w=%2525252526authz=abc", "w=<masked:20>"},
    // the secret key's name escaped, blanks around it
    {"w=1%26access%5Ftoken%3Dabc", "w=<masked:24>"},
    {"w=1?%20Access_Token+=abc", "w=<masked:22>"},
    // what is no secret stays as it came
    {"w=1?x=2&y=a%26b%3Dc", "w=1?x=2&y=a%26b%3Dc"},
    {"mgm.path=/a/b=1", "mgm.path=/a/b=1"},
    // a value that is, or decodes into, a secret's field
    {"x=access_token%3Dabc", "x=<masked:18>"},
    {"x=access_token=abc", "x=<masked:16>"},
    {"mgm.path=/a/key=1/token=2", "mgm.path=<masked:16>"},
    {"x=%61uthz=abc&y=1", "x=<masked:11>&y=1"},
    {"x=a%20b/token=abc", "x=<masked:15>"},
    {"w=1?authz&v=2", "w=1?authz&v=2"},
    // a field of a secret at any "=" of the value
    {"x=y=access_token=abc", "x=<masked:18>"},
    {"x=y%3Dsig%3Dabc", "x=<masked:13>"},
    {"w=%zz%3%", "w=%zz%3%"},
  });
}

TEST(SecretMask, FieldsWhoseKeyHidesAnEqualSignAreMaskedWhole)
{
  ExpectRows({
    {"access_token%3Dabc", "<masked:18>"},
    {"x%26authz%3Dabc&y=1", "<masked:15>&y=1"},
    {"access_token%3Dabc=def", "<masked:22>"},
    {"x%3Dy=1&z=2", "x%3Dy=1&z=2"},
    {"plain&x%3Dy", "plain&x%3Dy"},
    // the key may end at any of its "=": each text before one is judged
    {"x%3Daccess_token=SECRETVALUE123", "<masked:31>"},
    {"cap.sym=a&x%3Dkey=abc&y=1", "cap.sym=<masked:1>&<masked:11>&y=1"},
    {"a%3Db=cap.sym=abc", "<masked:17>"},
    {"x%253Dauthz=abc", "<masked:15>"},
    {"x%3D%3Dsig=abc", "<masked:14>"},
    {"x%3Dy=z=token=abc", "<masked:17>"},
    {"x%3Dy=z=w", "x%3Dy=z=w"},
  });
}

TEST(SecretMask, GatewayFormAndLongFields)
{
  EXPECT_EQ(Masked("cap.sym=abc&authz=HEAD?TAIL&x=1", MaskForm::kRedacted),
            "cap.sym=<redacted 3 bytes>&authz=<redacted 9 bytes>&x=1");
  std::string out = "query=";
  AppendMasked(out, "sig=s", MaskForm::kRedacted);
  EXPECT_EQ(out, "query=sig=<redacted 1 bytes>");

  // a field longer than the decoding room on the stack
  const std::string pad(3000, 'p');
  EXPECT_EQ(Masked("x=" + pad + "%26authz%3Ds&y=" + pad, MaskForm::kMasked),
            "x=<masked:" + std::to_string(pad.size() + 12) + ">&y=" + pad);
  EXPECT_EQ(Masked("x=" + pad + "%25" + pad, MaskForm::kMasked),
            "x=" + pad + "%25" + pad);
  // a deep run of escapes costs one pass
  std::string deep = "w=1%";
  for (int i = 0; i < 20000; ++i) {
    deep += "25";
  }
  deep += "26authz=abc";
  EXPECT_EQ(Masked(deep, MaskForm::kMasked),
            "w=<masked:" + std::to_string(deep.size() - 2) + ">");
}
