#include "standin/libXrdMqClient/XrdMqClient.hh"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

XrdSysError* XrdMqMessage::Eroute = nullptr;

namespace {

//! Characters a field carries as they are; every other byte goes as "%XX"
constexpr bool IsPlainFieldChar(unsigned char c)
{
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
         (c >= 'a' && c <= 'z') || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain()
  {
    for (int c = 0; c < 256; ++c) {
      plain[c] = IsPlainFieldChar(static_cast<unsigned char>(c));
    }
  }
};

constexpr PlainTable kPlain;

//! Appends the encoded field to out in one pass: the room for the worst
//! case (every byte as "%XX") is taken first and the rest given back, so
//! that a line is built without a sizing pass and without one growth per
//! byte
void AppendEncodedField(std::string& out, std::string_view in)
{
  static const char* hex = "0123456789ABCDEF";
  const size_t start = out.size();
  out.resize(start + 3 * in.size());
  char* const base = out.data();
  char* w = base + start;

  for (unsigned char c : in) {
    if (kPlain.plain[c]) {
      *w++ = static_cast<char>(c);
    } else {
      w[0] = '%';
      w[1] = hex[c >> 4];
      w[2] = hex[c & 15];
      w += 3;
    }
  }

  out.resize(w - base);
}

} // namespace

std::string MqEncodeField(const std::string& in)
{
  std::string out;
  AppendEncodedField(out, in);
  return out;
}

bool MqDecodeField(const std::string& in, std::string& out)
{
  out.clear();

  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }

    if (i + 2 >= in.size() || !isxdigit((unsigned char) in[i + 1]) ||
        !isxdigit((unsigned char) in[i + 2])) {
      return false;
    }

    out += (char) std::stoi(in.substr(i + 1, 2), nullptr, 16);
    i += 2;
  }

  return true;
}

XrdMqClient::~XrdMqClient()
{
  Disconnect();
}

bool XrdMqClient::AddBroker(const std::string& url)
{
  const std::string scheme = "root://";
  // a new broker replaces the old one: the reader must not use the address
  // while it changes
  mReader.join();

  if (url.compare(0, scheme.size(), scheme) != 0) {
    return false;
  }

  size_t hs = scheme.size();
  size_t slash = url.find("//", hs);

  if (slash == std::string::npos) {
    return false;
  }

  std::string hostport = url.substr(hs, slash - hs);
  size_t colon = hostport.rfind(':');

  if (colon == std::string::npos || colon == 0) {
    return false;
  }

  try {
    size_t used = 0;
    int port = std::stoi(hostport.substr(colon + 1), &used);

    if (used != hostport.size() - colon - 1 || port <= 0 || port > 65535) {
      return false;
    }

    mPort = port;
  } catch (...) {
    return false;
  }

  mHost = hostport.substr(0, colon);
  mQueue = url.substr(slash + 1);
  return true;
}

static bool ReadWelcome(int fd)
{
  const std::string want = "WELCOME\n";
  std::string got;

  // read byte by byte: nothing after the acknowledgement may be consumed
  while (got.size() < want.size()) {
    pollfd p{fd, POLLIN, 0};

    if (::poll(&p, 1, 10000) != 1) {
      return false;
    }

    char c;

    if (::recv(fd, &c, 1, 0) != 1) {
      return false;
    }

    got += c;
  }

  return got == want;
}

bool XrdMqClient::OpenConnection()
{
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;

  if (getaddrinfo(mHost.c_str(), std::to_string(mPort).c_str(), &hints,
                  &res) != 0) {
    return false;
  }

  int fd = -1;

  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, 0);

    if (fd < 0) {
      continue;
    }

    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      break;
    }

    ::close(fd);
    fd = -1;
  }

  freeaddrinfo(res);

  if (fd < 0) {
    return false;
  }

  mFd = fd;

  // the broker acknowledges the queue name: messages sent to this queue
  // after Connect returned reach the client
  if (!SendFields({"HELLO", mQueue}) || !ReadWelcome(fd)) {
    std::lock_guard<std::mutex> lock(mSendMtx);
    mFd = -1;
    ::close(fd);
    return false;
  }

  if (mEverConnected) {
    mNewMqBroker = true;
  }

  mEverConnected = true;
  return true;
}

bool XrdMqClient::Connect()
{
  if (mHost.empty()) {
    return false;
  }

  bool ok = (mFd.load() >= 0) || OpenConnection();
  mReader.reset(&XrdMqClient::Reader, this);
  return ok;
}

void XrdMqClient::Disconnect()
{
  // the reader is joined first: it neither reads from nor reopens the
  // connection afterwards; a sender holding the send lock finishes first.
  // The connection is shut down before the close: a forked child (the
  // stop's watchdog) may hold a copy of the descriptor, which would keep it
  // open for the broker.
  mReader.join();
  std::lock_guard<std::mutex> lock(mSendMtx);
  int fd = mFd.exchange(-1);

  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

bool XrdMqClient::SendFields(std::initializer_list<std::string_view> fields)
{
  std::string line;
  size_t size = fields.size() + 1;

  for (const auto& f : fields) {
    size += 3 * f.size();
  }

  // Room for the fields at their longest, the blanks between them and the
  // newline: the line is built in one allocation
  line.reserve(size);

  for (const auto& f : fields) {
    if (!line.empty()) {
      line += ' ';
    }

    AppendEncodedField(line, f);
  }

  line += '\n';
  std::lock_guard<std::mutex> lock(mSendMtx);
  int fd = mFd.load();

  if (fd < 0) {
    return false;
  }

  size_t done = 0;

  while (done < line.size()) {
    ssize_t n = ::send(fd, line.data() + done, line.size() - done,
                       MSG_NOSIGNAL);

    if (n < 0 && errno == EINTR) {
      continue;
    }

    if (n <= 0) {
      return false;
    }

    done += (size_t) n;
  }

  return true;
}

bool XrdMqClient::SendMessage(XrdMqMessage& msg, const std::string& receiver)
{
  return SendFields({"SEND", receiver, msg.GetBody()});
}

bool XrdMqClient::ReplyMessage(XrdMqMessage& reply, XrdMqMessage& request)
{
  return SendMessage(reply, request.GetSender());
}

bool XrdMqClient::Subscribe(const std::string& subject)
{
  return SendFields({"SUBSCRIBE", subject});
}

bool XrdMqClient::PublishSet(const std::string& subject,
                             const std::string& key, const std::string& value)
{
  return SendFields({"HSET", subject, key, value});
}

bool XrdMqClient::PublishDelete(const std::string& subject,
                                const std::string& key)
{
  return SendFields({"HDEL", subject, key});
}

XrdMqMessage* XrdMqClient::RecvMessage(ThreadAssistant*)
{
  std::lock_guard<std::mutex> lock(mInMtx);

  if (mInbox.empty()) {
    return nullptr;
  }

  XrdMqMessage* m = mInbox.front().release();
  mInbox.pop_front();
  return m;
}

void XrdMqClient::Reader(ThreadAssistant& assistant)
{
  std::string buf;

  while (!assistant.terminationRequested()) {
    int fd = mFd.load();

    if (fd < 0) {
      // broker gone: try again every second
      if (!OpenConnection()) {
        assistant.wait_for(std::chrono::seconds(1));
      }

      buf.clear();
      continue;
    }

    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, 200);

    if (rc <= 0) {
      continue;
    }

    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);

    if (n <= 0) {
      if (n < 0 && errno == EINTR) {
        continue;
      }

      std::lock_guard<std::mutex> lock(mSendMtx);
      mFd = -1;
      ::close(fd);
      continue;
    }

    buf.append(chunk, (size_t) n);
    size_t nl;

    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      std::vector<std::string> fields;
      size_t pos = 0;
      bool ok = true;

      while (pos <= line.size()) {
        size_t sp = line.find(' ', pos);

        if (sp == std::string::npos) {
          sp = line.size();
        }

        std::string f;
        ok = ok && MqDecodeField(line.substr(pos, sp - pos), f);
        fields.push_back(f);
        pos = sp + 1;
      }

      // only messages travel to the client; other frames are ignored
      if (!ok || fields.size() != 3 || fields[0] != "MSG") {
        continue;
      }

      auto m = std::make_unique<XrdMqMessage>("XrdMqMessage");
      m->SetSender(fields[1]);
      m->SetBody(fields[2].c_str());
      std::lock_guard<std::mutex> lock(mInMtx);
      mInbox.push_back(std::move(m));
    }
  }
}
