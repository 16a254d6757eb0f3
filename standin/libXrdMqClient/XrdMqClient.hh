#pragma once
//------------------------------------------------------------------------------
// Broker messages and the message client. The client speaks the loopback
// broker's line protocol (docs/formats.md): one TCP connection, a reader
// thread that queues incoming messages, sends that fail when the broker is
// not connected.
//------------------------------------------------------------------------------
#include "common/AssistedThread.hh"

#include <atomic>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class XrdSysError;

//! One broker message: the sender's queue and a body text
class XrdMqMessage {
public:
  enum { kMessage = 0, kStatusMessage = 1, kQueryMessage = 2 };

  XrdMqMessage(const char* description = "XrdMqMessage", int type = kMessage)
    : mDescription(description ? description : ""), mType(type) {}

  void SetBody(const char* body) { mBody = body ? body : ""; }
  const char* GetBody() const { return mBody.c_str(); }
  void SetSender(const std::string& s) { mSender = s; }
  const std::string& GetSender() const { return mSender; }
  const std::string& GetDescription() const { return mDescription; }
  //! Marks a reply as a monitoring message
  void MarkAsMonitor() { mMonitor = true; }
  bool IsMonitor() const { return mMonitor; }

  //! Error route of the messaging library (a copy of the caller's)
  static XrdSysError* Eroute;

private:
  std::string mDescription;
  int mType;
  std::string mBody;
  std::string mSender;
  bool mMonitor {false};
};

//! Percent-encoding of one protocol field (bytes outside A-Z a-z 0-9 - . _ ~
//! become %XX) and its inverse; false on a malformed escape
std::string MqEncodeField(const std::string& in);
bool MqDecodeField(const std::string& in, std::string& out);

class XrdMqClient {
public:
  XrdMqClient() = default;
  ~XrdMqClient();

  //! Broker URL "root://host:port//<queue>": the client's own queue is the
  //! path after the second "//"; false when the URL cannot be parsed
  bool AddBroker(const std::string& url);
  //! Connect and start the reader; false when the broker cannot be reached
  //! (the reader keeps trying to connect)
  bool Connect();
  void Disconnect();
  bool IsConnected() const { return mFd.load() >= 0; }

  //! Send msg to every queue matching receiver; false when not sent
  bool SendMessage(XrdMqMessage& msg, const std::string& receiver);
  //! Send reply to the sender of request
  bool ReplyMessage(XrdMqMessage& reply, XrdMqMessage& request);
  //! Next received message (caller owns it) or null when none is queued
  XrdMqMessage* RecvMessage(ThreadAssistant* assistant = nullptr);

  //! Ask the broker for the shared objects matching subject
  bool Subscribe(const std::string& subject);
  //! Publish one key of a shared hash
  bool PublishSet(const std::string& subject, const std::string& key,
                  const std::string& value);
  bool PublishDelete(const std::string& subject, const std::string& key);

  const std::string& GetClientId() const { return mQueue; }

  //! Set when the client connected to a broker again after losing one;
  //! readers exchange it with false
  std::atomic<bool> mNewMqBroker {false};

private:
  //! The fields are read where they are: a message's body is not copied
  bool SendFields(std::initializer_list<std::string_view> fields);
  bool OpenConnection();
  void Reader(ThreadAssistant& assistant);

  std::string mHost;
  int mPort {0};
  std::string mQueue;
  std::atomic<int> mFd {-1};
  std::mutex mSendMtx;
  std::mutex mInMtx;
  std::deque<std::unique_ptr<XrdMqMessage>> mInbox;
  AssistedThread mReader;
  bool mEverConnected {false};
};
