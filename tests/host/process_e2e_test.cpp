// The whole server process: the real application with the three real
// services, run in a child process against a private database, configured by
// the configuration file of its base folder, and stopped by SIGTERM. What it
// catches is wiring between the parts: the configuration each service reads,
// the pharmacy list the installer borrows from the ReplData service, the log
// they share, the installer's first pass inside its start, and a clean stop.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "core/ini_file.h"
#include "host/server_child.h"
#include "nomsync/article_test_util.h"
#include "nomsync/nomsync_test_util.h"
#include "nomsync/supplier.h"
#include "replication/installer_fixture.h"

namespace fs = std::filesystem;
using namespace nomsync_test;

namespace {

constexpr int kPharm = 4;
const char* const kPharmPassword = "Pass-4";

class ServerProcess : public ServerChild {
protected:
    std::string PharmFolder() const { return base_.File("Archives/pharm" + std::to_string(kPharm)); }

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
};

TEST_F(ServerProcess, InstallsReceivesAnswersAndStopsOnSigterm) {
    db.Exec("INSERT INTO pharmacy (id, name, inet_pass, last_archive_num) VALUES (4, 'Four', 'Pass-4', 0)");
    WriteConfig(ftpPort_, dataPort_, "UseDebugMode=1\r\n");
    fs::create_directories(PharmFolder());
    const std::string archive = PharmFolder() + "/xml1.rar";
    using namespace installer_test;
    std::ofstream(archive) << ArchiveOf({ReplTables({{1, "STOCK"}}), Stock({StockRow(1, "one", 10), StockRow(2, "two", 20)})});
    MakeOld(PharmFolder());
    ASSERT_TRUE(Start(ftpPort_)) << "the server did not start\n" << Output() << LogText();

    // The installer's first pass (inside its start) installs archive 1.
    bool installed = WaitWhileRunning([&] {
        return db.ScalarInt("SELECT last_archive_num FROM pharmacy WHERE id = 4") == 1 &&
               fs::exists(archive + ".inst") && !fs::exists(archive);
    });
    ASSERT_TRUE(installed) << "archive 1 not installed\n" << Output() << LogText();
    std::vector<std::string> rows;
    for (const auto& r : db.Rows("SELECT ID, NAME, QTY FROM STOCK WHERE PHARM_ID = 4 ORDER BY ID"))
        rows.push_back(VarToStr(r[0]) + ":" + VarToStr(r[1]) + ":" + VarToStr(r[2]));
    EXPECT_EQ(rows, (std::vector<std::string>{"1:one:10", "2:two:20"}));
    EXPECT_TRUE(Logged("[TVantrellPacketInstallerService]")) << LogText();

    // An upload through the configured FTP port lands in the pharmacy's folder.
    std::string upload = base_.Write("upload.rar", "the bytes of archive 2");
    std::string url = "ftp://pharm4:" + std::string(kPharmPassword) + "@127.0.0.1:" + std::to_string(ftpPort_) +
                      "/xml2.rar";
    EXPECT_EQ(Curl("-T " + ShellQuote(upload) + " " + ShellQuote(url)), "0");
    std::string landed = PharmFolder() + "/xml2.rar";
    EXPECT_TRUE(WaitWhileRunning([&] {
        return fs::exists(landed) && TempDir::Read(landed) == "the bytes of archive 2";
    })) << Output();
    std::string wrongUrl = "ftp://pharm4:wrong@127.0.0.1:" + std::to_string(ftpPort_) + "/xml3.rar";
    EXPECT_NE(Curl("-T " + ShellQuote(upload) + " " + ShellQuote(wrongUrl)), "0");
    EXPECT_FALSE(fs::exists(PharmFolder() + "/xml3.rar"));

    // A pharmacy logs in to the Nom Sync service on its configured port.
    {
        PharmClient c(nomSyncPort_);
        EXPECT_EQ(LoginFlag(c, kPharm, kPharmPassword), 1);
        EXPECT_NE(LoginFlag(c, kPharm, "pass-4"), 1);
    }
    {
        // A supplier proposed by the pharmacy is stored and staged.
        TSupplier s(nullptr);
        s.SetSticker("P4");
        s.SetName("Supplier of pharmacy 4");
        PharmClient c(nomSyncPort_);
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
        PharmClient c(nomSyncPort_);
        c.SendRaw(FrameHeader(9) + "not-a-TPF");
        EXPECT_TRUE(c.ClosedByServer(30000));
    }
    EXPECT_TRUE(WaitWhileRunning([&] { return Logged("[TZorvelCentralNomSyncServerSrv]"); })) << LogText();
    {
        // An article proposal is applied at once and staged.
        PharmClient c(nomSyncPort_);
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

    // SIGTERM: every service stops and the process ends with 0.
    ASSERT_EQ(::kill(server_.Pid(), SIGTERM), 0);
    ASSERT_TRUE(WaitUntil([&] { return !server_.Alive(); })) << "the server did not end after SIGTERM";
    const int status = server_.Status();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n"
                                   << Output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << Output();
    EXPECT_EQ(Output().find("Service failed"), std::string::npos) << Output();
    EXPECT_FALSE(LoopbackListens(ftpPort_));
    EXPECT_FALSE(LoopbackListens(dataPort_));
    EXPECT_FALSE(LoopbackListens(nomSyncPort_));

    // The configuration file: the given keys kept, the missing ones added.
    TIniFile ini(base_.File("vantrell_config.ini"));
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
    EXPECT_NE(log.find("[TZorvelCentralNomSyncServerSrv]"), std::string::npos) << log;
}

}  // namespace
