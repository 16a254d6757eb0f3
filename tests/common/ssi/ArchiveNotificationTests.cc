/*
 * Checks how a file's close is turned into an archive request and how the reply is read back,
 * without a server. Checksum hex is converted to the byte string the message carries, a filled
 * input struct becomes a request with its report URLs, and reply objects built by hand are mapped
 * to a return code, request id and log line. The tests share no objects, but the request builder
 * depends on the process environment, so its test sets and clears XRDNAME itself.
 */
#include "common/kiv_vyl_pb/VylCommon.hh"
#include "fst/ArchiveNotification.hh"
#include "standin/libKivCommon/SymKey.hh"

#include <cstdlib>
#include <gtest/gtest.h>

using kiv::common::VylCommon;
using vyl::common::Checksum;

TEST(VylSetChecksum, Table)
{
  // Bits above the low ones do not change the result: 0x100002 gives the same as 2. The bytes come
  // out in reverse order of the hex text, so "1a2b3c4d" becomes 4d 3c 2b 1a.
  struct Case {
    unsigned long lid;
    std::string hex;
    Checksum::Type type;
    // Raw bytes, or the error text itself when the hex cannot be converted; the type is still set
    // then. Eight characters with a non-hex digit give the length message too. Values holding a
    // zero byte need an explicit length, or the literal would end there.
    std::string value;
  } cases[] = {
    {2, "1a2b3c4d", Checksum::ADLER32, std::string("\x4d\x3c\x2b\x1a", 4)},
    {0x100002, "1a2b3c4d", Checksum::ADLER32, std::string("\x4d\x3c\x2b\x1a", 4)},
    {3, "00ff", Checksum::CRC32, std::string("\xff\x00", 2)},
    {6, "0a0b0c0d", Checksum::CRC32C, std::string("\x0d\x0c\x0b\x0a", 4)},
    {4, std::string(33, 'a'), Checksum::MD5, "INVALID CHECKSUM LENGTH=33"},
    {4, std::string(34, 'a'), Checksum::MD5, "INVALID CHECKSUM LENGTH=34"},
    {4, std::string(32, '0'), Checksum::MD5, std::string(16, '\0')},
    {5, "abc", Checksum::SHA1, "INVALID CHECKSUM LENGTH=3"},
    {2, "", Checksum::ADLER32, ""},
    {1, "1a2b3c4d", Checksum::NONE, ""},
    {0, "1a2b3c4d", Checksum::NONE, ""},
    {12, "1a", Checksum::NONE, ""},
    {7, "0102030405060708", Checksum::NONE, "\x08\x07\x06\x05\x04\x03\x02\x01"},
    {8, std::string(66, '1'), Checksum::NONE, "INVALID CHECKSUM LENGTH=66"},
    {2, "zz2b3c4d", Checksum::ADLER32, "INVALID CHECKSUM LENGTH=8"},
  };
  for (const auto& c : cases) {
    // A new message for each row keeps a type or value from leaking into the next one.
    Checksum e;
    VylCommon::SetChecksum(&e, c.lid, c.hex);
    EXPECT_EQ(e.type(), c.type) << c.lid << " " << c.hex;
    EXPECT_EQ(e.value(), c.value) << c.lid << " " << c.hex;
  }
}

TEST(ArchiveNotification, RequestFieldsAndReportUrls)
{
  // Without the variable the instance name ends in "NULL", so a value inherited from the caller's
  // shell would break the check below.
  unsetenv("XRDNAME");
  kiv::fst::ClosewInputs in;
  in.fid = 0x1f;
  in.lid = 2;
  in.size = 1234;
  in.checksum_hex = "1a2b3c4d";
  in.owner_uid = 10;
  in.owner_gid = 20;
  in.requestor_name = "alice";
  in.requestor_groupname = "users";
  in.instance_name = "inst";
  in.fullpath = "/kiv/a/f";
  in.manager_name = "mgm.example:1094";
  in.host_name = "node1";
  in.xattrs = {{"sys.archive.file_id", "777"}, {"user.x", "y"}};

  auto req = kiv::fst::BuildClosewRequest(in);
  const auto& n = req.notification();
  EXPECT_EQ(n.cli().user().username(), "alice");
  EXPECT_EQ(n.cli().user().groupname(), "users");
  EXPECT_EQ(n.file().owner().uid(), 10u);
  EXPECT_EQ(n.file().size(), 1234u);
  // Must stop the test on failure, since the next line indexes the first checksum.
  ASSERT_EQ(n.file().csb().cs_size(), 1);
  EXPECT_EQ(n.file().csb().cs(0).type(), Checksum::ADLER32);
  EXPECT_EQ(n.wf().event(), vyl::kiv::Workflow::CLOSEW);
  EXPECT_EQ(n.wf().requester_instance(), "node1:NULL");
  EXPECT_EQ(n.file().xattr().at("user.x"), "y");
  EXPECT_EQ(n.wf().instance().url(), "root://mgm.example:1094//kiv/a/f?kiv.lfn=fxid:1f");
  EXPECT_EQ(n.transport().report_url(),
            "kivQuery://mgm.example:1094//kiv/wfe/passwd?mgm.pcmd=event&mgm.fid=1f"
            "&mgm.logid=vyl&mgm.event=sync::archived&mgm.workflow=default"
            "&mgm.path=/dummy_path&mgm.ruid=0&mgm.rgid=0&vyl_archive_file_id=777");
  EXPECT_EQ(n.transport().error_report_url(),
            "kivQuery://mgm.example:1094//kiv/wfe/passwd?mgm.pcmd=event&mgm.fid=1f"
            "&mgm.logid=vyl&mgm.event=sync::archive_failed&mgm.workflow=default"
            "&mgm.path=/dummy_path&mgm.ruid=0&mgm.rgid=0&vyl_archive_file_id=777"
            "&mgm.errmsg=");

  // Round trip through the wire form.
  vyl::xrd::Request back;
  ASSERT_TRUE(back.ParseFromString(req.SerializeAsString()));
  EXPECT_EQ(back.notification().transport().report_url(), n.transport().report_url());

  // Reuses the inputs with the edge values: no archive id attribute gives "none", and file id 0 is
  // still written out as "0".
  in.xattrs.clear();
  in.fid = 0;
  setenv("XRDNAME", "fst1", 1);
  auto r2 = kiv::fst::BuildClosewRequest(in);
  EXPECT_EQ(r2.notification().wf().requester_instance(), "node1:fst1");
  EXPECT_NE(r2.notification().transport().report_url().find("mgm.fid=0&"), std::string::npos);
  EXPECT_TRUE(r2.notification().transport().report_url().ends_with("vyl_archive_file_id=none"));
  unsetenv("XRDNAME");
}

TEST(ArchiveNotification, ResponseEvaluation)
{
  using R = vyl::xrd::Response;
  R ok;
  ok.set_type(R::RSP_SUCCESS);
  (*ok.mutable_xattr())["sys.vyl.objectstore.id"] = "42";
  auto r = kiv::fst::EvaluateClosewResponse(ok, "/p");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.archive_req_id, "42");
  EXPECT_TRUE(r.logline.empty());

  R noid;
  noid.set_type(R::RSP_SUCCESS);
  r = kiv::fst::EvaluateClosewResponse(noid, "/p");
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(r.archive_req_id.empty());
  // A success without an id stays a success, but leaves a log line naming the path.
  EXPECT_NE(r.logline.find("path=\"/p\""), std::string::npos);

  struct { R::ResponseType t; const char* name; } errs[] = {
    {R::RSP_INVALID, "RSP_INVALID"}, {R::RSP_ERR_PROTOBUF, "RSP_ERR_PROTOBUF"},
    {R::RSP_ERR_VYL, "RSP_ERR_VYL"}, {R::RSP_ERR_USER, "RSP_ERR_USER"}};
  for (const auto& e : errs) {
    R bad;
    bad.set_type(e.t);
    bad.set_message_txt("no tape");
    r = kiv::fst::EvaluateClosewResponse(bad, "/p");
    EXPECT_EQ(r.rc, 71);
    EXPECT_EQ(r.errmsg, "no tape");
    EXPECT_EQ(r.logline, std::string(e.name) + " for file /p. Reason: no tape");
  }

  R odd;
  // A number outside the named types is also refused with 71, and its log line starts with a dump
  // heading instead of a type name.
  odd.set_type(static_cast<R::ResponseType>(9));
  r = kiv::fst::EvaluateClosewResponse(odd, "/p");
  EXPECT_EQ(r.rc, 71);
  EXPECT_EQ(r.logline.rfind("Response:\n", 0), 0u);
}

TEST(ArchiveNotification, FailureOpaqueCarriesBase64Text)
{
  // The file id is written in hex without a prefix. The message is encoded because a raw "&" would
  // split the query into a further parameter.
  std::string q = kiv::fst::ArchiveFailedOpaque(0xabc, "tape & full");
  EXPECT_EQ(q, "/?mgm.pcmd=event&mgm.fid=abc&mgm.logid=vyl&mgm.event=sync::archive_failed"
               "&mgm.workflow=default&mgm.path=/dummy_path&mgm.ruid=0&mgm.rgid=0&mgm.errmsg=" +
               kiv::common::SymKey::Base64Encode("tape & full"));
  EXPECT_EQ(q.find(" & "), std::string::npos);
}
