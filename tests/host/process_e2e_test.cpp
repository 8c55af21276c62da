// The whole server process: the real application with the three real
// services, run in a child process against a private database, configured by
// the configuration file of its base folder, and stopped by SIGTERM. What it
// catches is wiring between the parts: the configuration each service reads,
// the pharmacy list the installer borrows from the ReplData service, the log
// they share, the installer's first pass inside its start, and a clean stop.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>

#include "core/app_paths.h"
#include "core/ini_file.h"
#include "core/process.h"
#include "core/variant.h"
#include "host/process_probe.h"
#include "host/server_program.h"
#include "nomsync/article_test_util.h"
#include "nomsync/nomsync_test_util.h"
#include "nomsync/supplier.h"
#include "core/env/posix_env.h"
#include "replication/packet/xml_data_packet.h"
#include "support/child_process.h"
#include "support/loopback.h"
#include "support/rar4_writer.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_db.h"
#include "support/xml_packet_writer.h"

namespace fs = std::filesystem;
using namespace process_probe;

namespace {

constexpr int kPharm = 4;
const char* const kPharmPassword = "Pass-4";
constexpr int kNomSyncPort = TZorvelCentralNomSyncServerSrv::kDefaultPort;

std::vector<TPacketFieldDef> StockFields() {
    return {{"ID", TFieldType::ftInteger},
            {"NAME", TFieldType::ftString, 40},
            {"CHANGED", TFieldType::ftDateTime},
            {"QTY", TFieldType::ftInteger}};
}

std::vector<Variant> StockRow(int id, const std::string& name, int qty) {
    return {Variant(id), Variant(name), Variant::FromDate(EncodeDateTime(2009, 3, 5, 14, 7, 9)), Variant(qty)};
}

// Archive 1 of a pharmacy: its tables (STOCK only) and their initial rows.
void WriteInitialArchive(const std::string& path) {
    std::vector<TPacketFieldDef> tables = {{"ID", TFieldType::ftInteger},
                                           {"TABLE_NAME", TFieldType::ftString, 50},
                                           {"SORT_NO", TFieldType::ftInteger},
                                           {"DEPENDENCE_NO", TFieldType::ftInteger}};
    WriteRar4Archive(
        path, {TRar4Entry::File("REPL_TABLES[1].xml",
                                WriteXmlDataPacket(tables, {{Variant(1), Variant(std::string("STOCK")), Variant(1),
                                                             Variant(0)}})),
               TRar4Entry::File("STOCK[1].xml",
                                WriteXmlDataPacket(StockFields(), {StockRow(1, "one", 10), StockRow(2, "two", 20)}))});
}

// Sets a file's times back, as of a file uploaded long ago (the installer
// leaves a folder alone while one of its files is fresh).
void MakeOld(const std::string& path, int seconds) {
    struct utimbuf t;
    t.actime = t.modtime = std::time(nullptr) - seconds;
    ASSERT_EQ(::utime(path.c_str(), &t), 0) << path;
}

class ServerProcess : public ::testing::Test {
protected:
    ServerProcess() {
        ftpPort_ = FreeLoopbackPort();
        do dataPort_ = FreeLoopbackPort();
        while (dataPort_ == ftpPort_);
        // The extractor built beside the server program.
        DefaultPosixEnv().SetExtractor((fs::path(ProgramPath()).parent_path().parent_path() / "bin" / "rar").string(),
                                       kExecDefaultTimeout);
    }
    ~ServerProcess() override {
        server_.Kill();  // a failed test leaves no server behind
        DefaultPosixEnv().SetExtractor("", kExecDefaultTimeout);
    }

    std::string Config() const { return base_.File("vantrell_config.ini"); }
    std::string PharmFolder() const { return base_.File("Archives/pharm" + std::to_string(kPharm)); }
    std::string ChildOutput() const { return fs::exists(outputFile_) ? TempDir::Read(outputFile_) : ""; }

    void WriteConfig() {
        auto o = db.Options();
        std::string ini = "[Main]\r\n";
        ini += "ServerName=127.0.0.1\r\n";
        ini += "DataBaseName=" + o->DataBaseName + "\r\n";
        ini += "UserName=" + o->UserName + "\r\n";
        ini += "Password=" + o->Password + "\r\n";
        ini += "FileTransferPort=" + std::to_string(ftpPort_) + "\r\n";
        ini += "PTPort2=" + std::to_string(dataPort_) + "\r\n";
        ini += "UseDebugMode=1\r\n";
        base_.Write("vantrell_config.ini", ini);
    }

    // Forks the server; its database connections reach the test instance
    // through the port hook the child inherits.
    void Start() {
        const std::string output = outputFile_;
        ASSERT_TRUE(server_.Start([output]() -> int { RunServerProgram(output); }));
        pid_ = server_.Pid();
    }

    bool Alive() { return server_.Alive(); }

    // Waits for cond while the child runs; false when the time is up or the
    // child ended first.
    template <class F>
    bool WaitWhileRunning(F cond) {
        bool ok = WaitUntil([&] { return cond() || !Alive(); });
        return ok && Alive() && cond();
    }

    // SIGTERM, then the child's end (bounded: SIGKILL after the time).
    void Terminate() {
        ASSERT_TRUE(Alive()) << ChildOutput();
        ASSERT_EQ(::kill(pid_, SIGTERM), 0);
        bool ended = WaitUntil([&] { return !Alive(); });
        ASSERT_TRUE(ended) << "the server did not end after SIGTERM";
        status_ = server_.Status();
    }

    // Every line of the base folder's daily logs.
    std::string LogText() const {
        std::vector<std::string> files;
        for (const auto& e : fs::directory_iterator(base_.Path()))
            if (e.path().extension() == ".log") files.push_back(e.path().string());
        std::sort(files.begin(), files.end());
        std::string text;
        for (const auto& f : files) text += TempDir::Read(f);
        return text;
    }
    bool Logged(const std::string& part) const { return LogText().find(part) != std::string::npos; }

    std::string Curl(const std::string& args) {
        std::string out;
        int rc = RunCommand("curl -sS --max-time 60 " + args, &out);
        return std::to_string(rc) + (out.empty() ? "" : ": " + out);
    }

    TempDir base_;
    ScopedEnv baseEnv_{"VT_BASE_DIR", base_.Path()};
    TestDatabase db;
    int ftpPort_ = 0;
    int dataPort_ = 0;
    std::string outputFile_ = base_.File("server_output.txt");
    ChildProcess server_;
    pid_t pid_ = -1;
    int status_ = 0;
};

TEST_F(ServerProcess, InstallsReceivesAnswersAndStopsOnSigterm) {
    db.Exec("INSERT INTO pharmacy (id, name, inet_pass, last_archive_num) VALUES (4, 'Four', 'Pass-4', 0)");
    WriteConfig();
    fs::create_directories(PharmFolder());
    const std::string archive = PharmFolder() + "/xml1.rar";
    WriteInitialArchive(archive);
    MakeOld(archive, 600);

    // The Nom Sync service has a fixed port: when something else holds it,
    // that part is left out (and said so), the rest still runs.
    bool nomSyncPart = ListeningInodes(kNomSyncPort).empty() && !LoopbackListens(kNomSyncPort);
    if (!nomSyncPart)
        std::cout << "[   NOTE   ] port " << kNomSyncPort
                  << " is in use on this machine: the Nom Sync login is not checked\n";

    Start();

    // The installer's first pass (inside its start) installs archive 1.
    bool installed = WaitWhileRunning([&] {
        return db.ScalarInt("SELECT last_archive_num FROM pharmacy WHERE id = 4") == 1 &&
               fs::exists(archive + ".inst") && !fs::exists(archive);
    });
    ASSERT_TRUE(installed) << "archive 1 not installed\n" << ChildOutput() << LogText();
    std::vector<std::string> rows;
    for (const auto& r : db.Rows("SELECT ID, NAME, QTY FROM STOCK WHERE PHARM_ID = 4 ORDER BY ID"))
        rows.push_back(VarToStr(r[0]) + ":" + VarToStr(r[1]) + ":" + VarToStr(r[2]));
    EXPECT_EQ(rows, (std::vector<std::string>{"1:one:10", "2:two:20"}));
    EXPECT_TRUE(Logged("[TVantrellPacketInstallerService]")) << LogText();

    // An upload through the configured FTP port lands in the pharmacy's folder.
    ASSERT_TRUE(WaitWhileRunning([&] { return ProcessListensOn(pid_, ftpPort_); }))
        << "no FTP server on " << ftpPort_ << "\n" << ChildOutput() << LogText();
    std::string upload = base_.Write("upload.rar", "the bytes of archive 2");
    std::string url = "ftp://pharm4:" + std::string(kPharmPassword) + "@127.0.0.1:" + std::to_string(ftpPort_) +
                      "/xml2.rar";
    EXPECT_EQ(Curl("-T " + ShellQuote(upload) + " " + ShellQuote(url)), "0");
    std::string landed = PharmFolder() + "/xml2.rar";
    EXPECT_TRUE(WaitWhileRunning([&] {
        return fs::exists(landed) && TempDir::Read(landed) == "the bytes of archive 2";
    })) << ChildOutput();
    std::string wrongUrl = "ftp://pharm4:wrong@127.0.0.1:" + std::to_string(ftpPort_) + "/xml3.rar";
    EXPECT_NE(Curl("-T " + ShellQuote(upload) + " " + ShellQuote(wrongUrl)), "0");
    EXPECT_FALSE(fs::exists(PharmFolder() + "/xml3.rar"));

    // A pharmacy logs in to the Nom Sync service.
    if (nomSyncPart) {
        bool listening = WaitWhileRunning([&] {
            return ProcessListensOn(pid_, kNomSyncPort) ||
                   ChildOutput().find("Service failed on start") != std::string::npos;
        });
        std::string output = ChildOutput();
        if (listening && !ProcessListensOn(pid_, kNomSyncPort) &&
            output.find(":" + std::to_string(kNomSyncPort) + ".") != std::string::npos &&
            output.find("Could not bind") != std::string::npos) {
            // Another process took the port between the check and the start.
            std::cout << "[   NOTE   ] port " << kNomSyncPort
                      << " was taken by another process while the server started: the Nom Sync login is not "
                         "checked\n";
            nomSyncPart = false;
        } else {
            ASSERT_TRUE(listening && ProcessListensOn(pid_, kNomSyncPort))
                << "the Nom Sync service does not listen on " << kNomSyncPort << "\n" << output << LogText();
        }
    }
    unsigned long nomSyncInode = 0;
    if (nomSyncPart) {
        for (unsigned long inode : ListeningInodes(kNomSyncPort))
            if (ProcessHoldsSocket(pid_, inode)) nomSyncInode = inode;
        using namespace nomsync_test;
        {
            PharmClient c(kNomSyncPort);
            EXPECT_EQ(LoginFlag(c, kPharm, kPharmPassword), 1);
            EXPECT_NE(LoginFlag(c, kPharm, "pass-4"), 1);
        }
        {
            // A supplier proposed by the pharmacy is stored and staged.
            TSupplier s(nullptr);
            s.SetSticker("P4");
            s.SetName("Supplier of pharmacy 4");
            PharmClient c(kNomSyncPort);
            auto r = Ask<TPharmServerNomActualizationResult>(c, *MakeActualization(
                kPharm, kPharmPassword, s, TNomObjectType::notSupplier, TNomObjectActualizationType::noatInsert));
            EXPECT_TRUE(r->RequestProceeded);
            EXPECT_EQ(r->RequestProcessError, "");
            ASSERT_GT(r->ActionRequestID, 0);
            EXPECT_EQ(db.ScalarStr("SELECT NAME FROM SUPPLIER WHERE STICKER = 'P4'"), "Supplier of pharmacy 4");
            EXPECT_EQ(db.ScalarStr("SELECT CONCAT(NOM_ID, ACTION_ID, PHARM_ID) FROM ACTION_REQUEST WHERE ID = " +
                                   std::to_string(r->ActionRequestID)),
                      "314");
            EXPECT_EQ(db.ScalarInt("SELECT COUNT(*) FROM NOM_UPDATE_SUPPLIER WHERE STICKER = 'P4' AND "
                                   "ACTION_REQUEST_ID = " + std::to_string(r->ActionRequestID)),
                      1);
        }
        {
            // In debug mode an undecodable frame is logged by the service.
            PharmClient c(kNomSyncPort);
            c.SendRaw(FrameHeader(9) + "not-a-TPF");
            EXPECT_TRUE(c.ClosedByServer(30000));
        }
        EXPECT_TRUE(WaitWhileRunning([&] { return Logged("[TZorvelCentralNomSyncServerSrv]"); })) << LogText();
        {
            // An article proposal is applied at once and staged.
            PharmClient c(kNomSyncPort);
            TArticle a(nullptr);
            FillArticle(a, "Process", "P-1", "NZP");
            auto r = Ask<TPharmServerNomActualizationResult>(c, *MakeActualization(
                kPharm, kPharmPassword, a, TNomObjectType::notArticle, TNomObjectActualizationType::noatInsert));
            EXPECT_TRUE(r->RequestProceeded);
            EXPECT_EQ(r->RequestProcessError, "");
            EXPECT_EQ(db.ScalarInt("SELECT NOM_KEY FROM ACTION_REQUEST"), db.ScalarInt("SELECT ID FROM ARTICLE"));
            EXPECT_EQ(db.ScalarInt(Format("SELECT COUNT(*) FROM NOM_UPDATE_ARTICLE WHERE ACTION_REQUEST_ID = %d",
                                          {r->ActionRequestID})),
                      1);
            EXPECT_EQ(db.ScalarStr("SELECT NAME FROM ARTICLE"), "Process");
            EXPECT_EQ(db.ScalarInt("SELECT COUNT(*) FROM MEASURE WHERE ARTICLE_ID > 0"), 3);
        }
    }

    // SIGTERM: every service stops and the process ends with 0.
    Terminate();
    ASSERT_TRUE(WIFEXITED(status_)) << "ended by signal " << (WIFSIGNALED(status_) ? WTERMSIG(status_) : 0) << "\n"
                                    << ChildOutput();
    EXPECT_EQ(WEXITSTATUS(status_), 0) << ChildOutput();
    // No service failed, but for the Nom Sync service when its port was
    // taken by another process.
    std::string failures = ChildOutput();
    if (!nomSyncPart) {
        const std::string expected = "Service failed on start: Could not bind socket 0.0.0.0:" +
                                     std::to_string(kNomSyncPort) + ".";
        size_t at = failures.find(expected);
        if (at != std::string::npos) failures.erase(at, failures.find('\n', at) - at);
    }
    EXPECT_EQ(failures.find("Service failed"), std::string::npos) << ChildOutput();
    EXPECT_FALSE(LoopbackListens(ftpPort_));
    EXPECT_FALSE(LoopbackListens(dataPort_));
    if (nomSyncInode != 0) {
        EXPECT_EQ(ListeningInodes(kNomSyncPort).count(nomSyncInode), 0u);
    }

    // The configuration file: the given keys kept, the missing ones added.
    TIniFile ini(Config());
    EXPECT_EQ(ini.ReadSection("Main").size(), 20u);
    EXPECT_EQ(ini.ReadString("Main", "FileTransferPort", ""), std::to_string(ftpPort_));
    EXPECT_EQ(ini.ReadString("Main", "PTPort2", ""), std::to_string(dataPort_));
    EXPECT_EQ(ini.ReadString("Main", "DataBaseName", ""), db.Name());
    EXPECT_EQ(ini.ReadString("Main", "UseDebugMode", ""), "1");
    EXPECT_EQ(ini.ReadString("Main", "PacketInstallCheckPeriodInMins", ""), "10");

    // The day's log holds lines of each service.
    std::string log = LogText();
    EXPECT_NE(log.find("[TZorvelCentralServerSrv] DataServer Activated!"), std::string::npos) << log;
    EXPECT_NE(log.find("[TVantrellPacketInstallerService]"), std::string::npos) << log;
    EXPECT_NE(log.find("[TArchiveInstallerNoThread]"), std::string::npos) << log;
    EXPECT_NE(log.find("Receiving file " + PharmFolder() + "/xml2.rar from pharm4(127.0.0.1)."), std::string::npos)
        << log;
    if (nomSyncPart) {
        EXPECT_NE(log.find("[TZorvelCentralNomSyncServerSrv]"), std::string::npos) << log;
    }
}

}  // namespace
