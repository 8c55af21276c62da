// The FTP server on its own, driven by curl, lftp and a plain socket
// client on 127.0.0.1. The store handler of these tests writes the base name
// of whatever is stored into the account's home folder.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <poll.h>
#include <sys/socket.h>

#include "core/stream.h"
#include "support/ftp_test_client.h"
#include "replication/ftp/ftp_server.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A file stream that counts how many are open, to see that the server
// frees what the handler supplied.
std::atomic<int> gOpenStreams{0};
class TCountedFileStream : public TFileStream {
public:
    TCountedFileStream(const std::string& path, FileMode mode) : TFileStream(path, mode) { ++gOpenStreams; }
    ~TCountedFileStream() override { --gOpenStreams; }
};

class FtpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_.File("one"));
        fs::create_directories(dir_.File("two"));
        users_.AddUser({"pharm1", "First", "Secret1", dir_.File("one")});
        users_.AddUser({"pharm2", "Second", "Secret2", dir_.File("two")});
        users_.AddUser({"pharm0", "Central", "", dir_.File("two")});
        server_.BindAddress = "127.0.0.1";
        server_.DefaultPort = 0;
        server_.UserManager = &users_;
        server_.OnStoreFile = [this](const TFtpSessionContext& s, const std::string& name,
                                     bool append) -> std::unique_ptr<TStream> {
            lastStoreName_ = name;
            if (refuseStores_) return nullptr;
            std::string path = s.HomeFolder + "/" + fs::path(name).filename().string();
            if (append) {
                auto f = std::make_unique<TCountedFileStream>(path, FileMode::OpenReadWrite);
                f->Seek(0, SeekOrigin::End);
                return f;
            }
            return std::make_unique<TCountedFileStream>(path, FileMode::Create);
        };
        server_.OnListDirectory = [this](const TFtpSessionContext&, const std::string& path,
                                         std::vector<std::string>& lines) {
            listPaths_.push_back(path);
            lines = listLines_;
        };
    }
    void TearDown() override {
        server_.SetActive(false);
        EXPECT_EQ(gOpenStreams.load(), 0);
    }
    void Start() {
        server_.SetActive(true);
        port_ = server_.BoundPort();
        ASSERT_GT(port_, 0);
    }
    // Starts the server and logs the client in as pharm1.
    void StartLoggedIn(TFtpTestClient& c) {
        Start();
        c.Connect(port_);
        ASSERT_EQ(c.Login("pharm1", "Secret1").Code, 230);
    }

    TempDir dir_;
    TFtpUserManager users_;
    TFtpServer server_;
    int port_ = 0;
    std::string lastStoreName_;
    bool refuseStores_ = false;             // the handler gives no stream
    std::vector<std::string> listPaths_;   // the folder each listing was asked for
    std::vector<std::string> listLines_;   // what the listings hold
};

// One session's commands and the replies expected: the whole reply text, or
// only its code where the expectation is three characters long.
void Converse(TFtpTestClient& c, const std::vector<std::pair<std::string, std::string>>& lines) {
    for (const auto& [cmd, want] : lines) {
        TFtpReply r = c.Command(cmd);
        EXPECT_EQ(want.size() == 3 ? std::to_string(r.Code) : r.Text, want) << cmd.substr(0, 40);
    }
}

TEST_F(FtpServerTest, RepliesBeforeAndAfterLogin) {
    Start();
    TFtpTestClient c;
    EXPECT_EQ(c.Connect(port_).Text, "220 FTP Server ready.");
    Converse(c, {{"SYST", "215 WIN32"}, {"XYZZY now", "500 Syntax error, command unrecognized."},
                 {"RETR xml1.rar", "502"}, {"DELE xml1.rar", "502"}, {"REST 100", "502"},
                 {"noop", "200"},  // verbs in any letter case
                 {"\xFF\xF4\xFF\xF2NOOP", "200"},  // telnet commands in front of a verb are dropped
                 {"\xFF\xFB\x01NOOP", "200"},  // and option negotiation, three bytes
                 {std::string(10000, 'A'), "500 Command line too long."}, {"OPTS UTF8 ON", "200"},
                 {"OPTS MLST type", "501"}, {"MLST", "502"}, {"PASS Secret1", "503"}});  // no USER yet
    // Every command that works on files or connections needs a login.
    for (const char* verb : {"PWD", "XPWD", "CWD /", "XCWD /", "CDUP", "XCUP", "TYPE I", "MODE S", "STRU F", "PASV",
                             "EPSV", "PORT 127,0,0,1,4,1", "EPRT |1|127.0.0.1|1025|", "LIST", "NLST", "STOR x",
                             "APPE x", "SIZE x", "ALLO 10", "ABOR"})
        EXPECT_EQ(c.Command(verb).Code, 530) << verb;
    TFtpReply feat = c.Command("FEAT");
    EXPECT_EQ(feat.Code, 211);
    EXPECT_NE(feat.Text.find(" EPSV"), std::string::npos);

    EXPECT_EQ(c.Login("pharm1", "Secret1").Text, "230 User logged in, proceed.");
    // Directories resolve virtually; parameters other than the plain ones are refused.
    Converse(c, {{"PWD", "257 \"/\" is current directory."}, {"CWD a/b", "250"},
                 {"PWD", "257 \"/a/b\" is current directory."}, {"CDUP", "250"},
                 {"PWD", "257 \"/a\" is current directory."}, {"CWD ../../../..", "250"},
                 {"PWD", "257 \"/\" is current directory."}, {"CWD say \"hi\"", "250"},
                 {"PWD", "257 \"/say \"\"hi\"\"\" is current directory."}, {"CWD", "501"},
                 {"TYPE A", "200 Type set to A."}, {"TYPE I", "200 Type set to I."}, {"TYPE", "501"},
                 {"TYPE E", "504"}, {"MODE S", "200"}, {"MODE B", "504"}, {"STRU F", "200"}, {"STRU R", "504"},
                 {"SIZE", "501"}, {"STOR", "501"}, {"ALLO 10", "202 ALLO command ignored."},
                 {"LIST", "425"},  // no PORT or PASV yet
                 {"PORT 127,0,0,2,200,10", "500"},  // another host
                 {"PORT 127,0,0,1,0,21", "500"},  // a privileged port
                 {"PORT 127,0,0,1,300,1", "501"}, {"PORT 127,0,0,1,4", "501"}, {"PORT 127,0,0,1,4,1,", "501"},
                 {"PORT 127;0,0,1,4,1", "501"}, {"EPRT |1|127.0.0.2|5000|", "500"}, {"EPRT |3|x|5000|", "522"},
                 {"EPRT |1|", "501"}, {"EPSV 3", "522"}, {"EPSV ALL", "200"}, {"PASV", "501"},
                 {"PORT 127,0,0,1,4,1", "501"}, {"EPRT |1|127.0.0.1|1025|", "501"}});
    // A new USER logs out.
    EXPECT_EQ(c.Login("pharm1", "secret1").Code, 530);
    EXPECT_EQ(c.Command("PWD").Code, 530);
    EXPECT_EQ(c.Command("QUIT").Code, 221);
    EXPECT_TRUE(c.ServerClosed());
}

// Name and password are compared exactly; there is no anonymous access, an
// account without a password never logs in, and the third failure closes
// the session.
TEST_F(FtpServerTest, LoginComparesNameAndPasswordExactly) {
    std::mutex m;
    std::vector<std::string> endedAs;  // the user name of each session at its end
    server_.OnDisconnect = [&](const TFtpSessionContext& s) {
        std::lock_guard<std::mutex> g(m);
        endedAs.push_back(s.UserName);
    };
    Start();
    TFtpTestClient d, e;
    d.Connect(port_);
    e.Connect(port_);
    for (auto [user, pass] : {std::pair{"PHARM1", "Secret1"}, {"pharm1", "Secret1 "}})
        EXPECT_EQ(d.Login(user, pass).Code, 530) << user << "/" << pass;
    EXPECT_EQ(d.Login("pharm1", "Secret1").Code, 230);
    for (auto [user, pass] : {std::pair{"anonymous", "guest@"}, {"pharm0", ""}, {"ftp", "x"}})
        EXPECT_EQ(e.Login(user, pass).Code, 530) << user;
    EXPECT_EQ(e.ReadReply().Code, 421);
    EXPECT_TRUE(e.ServerClosed());
    // A new USER forgets the login before it.
    EXPECT_EQ(d.Command("USER pharm2").Code, 331);
    EXPECT_EQ(d.Command("QUIT").Code, 221);
    server_.SetActive(false);  // returns once every session has ended
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(endedAs, (std::vector<std::string>{"", ""}));
}

TEST_F(FtpServerTest, CurlStoresInPassiveAndActiveModes) {
    Start();
    std::string src = dir_.Write("src.bin", std::string(100000, 'x') + "end");
    const char* modes[] = {"", "--disable-epsv", "-P 127.0.0.1", "-P 127.0.0.1 --disable-eprt"};
    int i = 0;
    for (const char* mode : modes) {
        std::string name = "up" + std::to_string(i++) + ".bin", out;
        int rc = RunCommand(std::string("curl -sS ") + mode + " -T " + ShellQuote(src) +
                                " ftp://pharm1:Secret1@127.0.0.1:" + std::to_string(port_) + "/any/dir/" + name,
                            &out);
        EXPECT_EQ(rc, 0) << mode << ": " << out;
        EXPECT_EQ(TempDir::Read(dir_.File("one/" + name)), TempDir::Read(src)) << mode;
        EXPECT_EQ(lastStoreName_, name);
    }
}

// A listing is asked for the session's current folder (or the one named),
// and sent over an active-mode connection back to the client, one line
// each; an empty one is an empty transfer.
TEST_F(FtpServerTest, ListingsOfTheCurrentFolderGoBackToTheClient) {
    TFtpTestClient c;
    ASSERT_NO_FATAL_FAILURE(StartLoggedIn(c));
    EXPECT_EQ(c.Command("CWD /no/such/place").Code, 250);
    auto [lfd, lport] = ListenLoopback();
    auto list = [&, lfd = lfd, lport = lport](const std::string& cmd) {
        EXPECT_EQ(c.Command("EPRT |1|127.0.0.1|" + std::to_string(lport) + "|").Code, 200);
        c.Send(cmd + "\r\n");
        EXPECT_EQ(c.ReadReply().Code, 150);
        int dfd = ::accept(lfd, nullptr, nullptr);
        std::string got;
        char buf[256];
        for (ssize_t n; dfd >= 0 && (n = ::recv(dfd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
        CloseFd(dfd);
        EXPECT_EQ(c.ReadReply().Code, 226);
        return got;
    };
    EXPECT_EQ(list("LIST"), "");
    listLines_ = {"a.rar", "b.rar"};
    EXPECT_EQ(list("NLST -la sub"), "a.rar\r\nb.rar\r\n");
    EXPECT_EQ(listPaths_, (std::vector<std::string>{"/no/such/place", "/no/such/place/sub"}));
    CloseFd(lfd);
}

// A store the handler gives no stream for, or one whose handler fails (an
// append to a missing file), is refused; the session goes on.
TEST_F(FtpServerTest, StoresTheHandlerRefusesOrFailsOnAreRefused) {
    TFtpTestClient c;
    ASSERT_NO_FATAL_FAILURE(StartLoggedIn(c));
    refuseStores_ = true;
    EXPECT_EQ(c.Command("EPSV").Code, 229);
    EXPECT_EQ(c.Command("STOR x.rar").Code, 550);
    refuseStores_ = false;
    EXPECT_EQ(c.Command("EPSV").Code, 229);
    EXPECT_EQ(c.Command("APPE missing.rar").Code, 550);
    EXPECT_EQ(lastStoreName_, "missing.rar");
    EXPECT_FALSE(fs::exists(dir_.File("one/missing.rar")) || fs::exists(dir_.File("one/x.rar")));
    EXPECT_EQ(c.Command("NOOP").Code, 200);
}

// A finished upload's data connection is closed as soon as its last byte is
// in: the client sees the transfer end before the file is closed (which may
// take a while), and the reply comes after both.
TEST_F(FtpServerTest, AStoreClosesItsDataConnectionBeforeTheFile) {
    int dfd = -1;
    std::atomic<int> seenAtFileClose{-2};  // what the client's data socket read then: 0 is the server's close
    struct TWatchedStream : TCountedFileStream {
        TWatchedStream(const std::string& path, int& fd, std::atomic<int>& seen)
            : TCountedFileStream(path, FileMode::Create), fd_(fd), seen_(seen) {}
        ~TWatchedStream() override {
            pollfd p{fd_, POLLIN, 0};
            char c;
            // The bound only keeps a broken server from hanging the test.
            seen_ = ::poll(&p, 1, 20000) == 1 ? static_cast<int>(::recv(fd_, &c, 1, MSG_DONTWAIT)) : -3;
        }
        int& fd_;
        std::atomic<int>& seen_;
    };
    server_.OnStoreFile = [&](const TFtpSessionContext& s, const std::string& name,
                              bool) -> std::unique_ptr<TStream> {
        return std::make_unique<TWatchedStream>(s.HomeFolder + "/" + name, dfd, seenAtFileClose);
    };
    TFtpTestClient c;
    ASSERT_NO_FATAL_FAILURE(StartLoggedIn(c));
    dfd = c.OpenPassive();
    ASSERT_GE(dfd, 0);
    c.Send("STOR whole.rar\r\n");
    EXPECT_EQ(c.ReadReply().Code, 150);
    SendAll(dfd, "all of it");
    ::shutdown(dfd, SHUT_WR);  // the client still hears the server's side
    EXPECT_EQ(c.ReadReply().Code, 226);
    EXPECT_EQ(seenAtFileClose.load(), 0);
    EXPECT_EQ(TempDir::Read(dir_.File("one/whole.rar")), "all of it");
    CloseFd(dfd);
}

// A data connection never made is answered; one that falls silent is cut
// off; the session goes on after both. An idle control connection is
// closed, which is no failure to report.
TEST_F(FtpServerTest, ConnectionsNeverMadeOrFallenSilentAreAnswered) {
    server_.Limits.DataIdleTimeoutMs = server_.Limits.DataConnectTimeoutMs = 200;
    server_.Limits.ControlIdleTimeoutMs = 1000;
    const int only = FreeLoopbackPort();  // a passive range of one port
    server_.Limits.PassivePortMin = server_.Limits.PassivePortMax = static_cast<uint16_t>(only);
    std::atomic<int> reported{0};
    server_.OnException = [&](const TFtpSessionContext&, const std::string&) { ++reported; };
    TFtpTestClient c, idle;
    ASSERT_NO_FATAL_FAILURE(StartLoggedIn(c));
    EXPECT_EQ(c.Command("EPSV").Text, "229 Entering Extended Passive Mode (|||" + std::to_string(only) + "|)");
    c.Send("STOR never.rar\r\n");
    EXPECT_EQ(c.ReadReply().Code, 150);
    EXPECT_EQ(c.ReadReply().Code, 425);
    EXPECT_EQ(gOpenStreams.load(), 0);

    int dfd = c.OpenPassive();
    ASSERT_GE(dfd, 0);
    c.Send("STOR slow.rar\r\n");
    EXPECT_EQ(c.ReadReply().Code, 150);
    SendAll(dfd, "some");
    // ... and then nothing more, without closing.
    EXPECT_EQ(c.ReadReply().Text, "426 Connection closed; transfer aborted.");
    EXPECT_EQ(gOpenStreams.load(), 0);
    EXPECT_EQ(TempDir::Read(dir_.File("one/slow.rar")), "some");
    CloseFd(dfd);
    EXPECT_EQ(c.Command("NOOP").Code, 200);

    idle.Connect(port_);
    EXPECT_EQ(idle.ReadReply().Text, "421 Timeout.");
    EXPECT_TRUE(idle.ServerClosed());
    EXPECT_EQ(reported, 0);
}

// Sessions beyond the limit are turned away, and a place a session frees is
// taken again. Deactivation ends every session, even one in the middle of a
// transfer or waiting on a passive port, and leaks no descriptor; the server
// starts again.
TEST_F(FtpServerTest, DeactivationEndsSessionsMidTransferAndLeaksNoDescriptor) {
    auto openFds = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}); };
    const auto before = openFds();
    server_.Limits.MaxSessions = 3;
    {
        TFtpTestClient c, idle, gone, over;
        ASSERT_NO_FATAL_FAILURE(StartLoggedIn(c));
        idle.Connect(port_);
        gone.Connect(port_);
        EXPECT_EQ(over.Connect(port_).Text, "421 Too many connections, try again later.");
        EXPECT_EQ(gone.Command("QUIT").Code, 221);
        // The freed place (its session thread may need a moment to end).
        std::unique_ptr<TFtpTestClient> next;
        for (int i = 0; i < 100 && !next; ++i) {
            next = std::make_unique<TFtpTestClient>();
            if (next->Connect(port_).Code == 220) break;
            next.reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(next);
        TFtpTestClient& waiting = *next;
        ASSERT_EQ(waiting.Login("pharm2", "Secret2").Code, 230);
        EXPECT_EQ(waiting.Command("EPSV").Code, 229);  // a passive port nobody connects to
        int dfd = c.OpenPassive();
        ASSERT_GE(dfd, 0);
        c.Send("STOR big.rar\r\n");
        EXPECT_EQ(c.ReadReply().Code, 150);
        SendAll(dfd, std::string(1000, 'b'));
        server_.SetActive(false);  // returns once every session has ended
        EXPECT_FALSE(server_.Active());
        EXPECT_EQ(server_.SessionCount(), 0);
        EXPECT_EQ(gOpenStreams.load(), 0);
        EXPECT_TRUE(c.ServerClosed());
        EXPECT_TRUE(idle.ServerClosed());
        EXPECT_TRUE(waiting.ServerClosed());
        CloseFd(dfd);
    }
    EXPECT_EQ(openFds(), before);
    Start();
    TFtpTestClient again;
    EXPECT_EQ(again.Connect(port_).Code, 220);
}

}  // namespace
