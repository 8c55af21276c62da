// The upload paths when the disk, a rename or the pharmacy's folder fails in
// the middle of an upload: the archive arrives whole, under its name, once,
// at the latest with the first attempt after the fault.
#include <gtest/gtest.h>

#include <functional>

#include "support/shell.h"
#include "protocol/customer_info.h"
#include "protocol/pharm_classes.h"
#include "repl_data_fixture.h"

namespace fs = std::filesystem;

namespace {

struct Fault {
    const char* Name;
    // Arms the fault; the test folder of pharmacy 3 is given.
    std::function<void(TFaultEnv&, const std::string& folder)> Arm;
    const char* Logged;  // part of the line that says what failed, written once
};

const std::string kArchive = "0123456789abcdefghijklmnopqrstuvwxyz";

int Count(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

class UploadFaults : public ReplDataFixture {
protected:
    // A pharmacy's TCP client: asks where to go on from, sends 8-byte chunks
    // from there, asks again after an error reply. True when the archive was
    // reported transferred within `requests` requests.
    bool TcpUpload(const std::string& name, int requests) {
        int64_t pos = -1;
        for (int i = 0; i < requests; ++i) {
            TPharmServerSendFileCommand c;
            SetCommandCustomerLines(c, {"CompanyName=Test", "CustomerCode=3", "Password=Secret3"});
            c.PacketFileName = name;
            c.FileSize = static_cast<int32_t>(kArchive.size());
            c.StartPosition = static_cast<int32_t>(pos);
            if (pos >= 0) c.Data.Bytes() = kArchive.substr(static_cast<size_t>(pos), 8);
            c.PacketSize = static_cast<int64_t>(c.Data.Bytes().size());
            auto r = srv->ProcessSendFileCommand(c);
            if (r->IsTransfered) return true;
            pos = r->StartPosition < 0 ? -1 : r->StartPosition;
        }
        return false;
    }
    bool FtpUpload(const std::string& name) {
        std::string src = work.Write("src", kArchive);
        std::string url = "ftp://pharm3:Secret3@127.0.0.1:" + std::to_string(srv->IdFTPServer().BoundPort()) + "/" + name;
        return RunCommand("curl -sS --max-time 20 -T " + ShellQuote(src) + " " + ShellQuote(url)) == 0;
    }
    // Both paths under each fault: refused or incomplete while it lasts,
    // whole and once when it is gone.
    void Check(bool tcp, const std::vector<Fault>& faults) {
        for (const Fault& f : faults) {
            SCOPED_TRACE(f.Name);
            std::string name = std::string("xml") + std::to_string(++n) + ".rar";
            fs::create_directories(Folder(3));
            int before = Count(log.Messages("TZorvelCentralServerSrv"), f.Logged);
            f.Arm(env, Folder(3));
            EXPECT_FALSE(tcp ? TcpUpload(name, 12) : FtpUpload(name));
            env.ClearFaults();
            EXPECT_EQ(Count(log.Messages("TZorvelCentralServerSrv"), f.Logged) - before, 1)
                << ::testing::PrintToString(log.Messages("TZorvelCentralServerSrv"));
            EXPECT_TRUE(tcp ? TcpUpload(name, 12) : FtpUpload(name));
            EXPECT_EQ(TempDir::Read(PharmFile(3, name)), kArchive);
            EXPECT_FALSE(fs::exists(PharmFile(3, name + ".trf")));
        }
    }

    TempDir work;
    int n = 0;
};

const Fault kDiskFull{"the disk fills up half-way through a write",
                      [](TFaultEnv& e, const std::string&) { e.DiskRoom = 5; }, "Cannot write"};
const Fault kFolderLocked{"the pharmacy's folder becomes read-only",
                          [](TFaultEnv& e, const std::string& folder) {
                              e.OpenFault = [folder](const std::string& p) {
                                  return p.rfind(folder, 0) == 0 && TFaultEnv::Fail(EACCES);
                              };
                          },
                          "Permission denied"};
const Fault kFolderGone{"the pharmacy's folder disappears and cannot be made again",
                        [](TFaultEnv& e, const std::string& folder) {
                            fs::remove_all(folder);
                            e.CreateFolderFault = [](const std::string&) { return TFaultEnv::Fail(EROFS); };
                        },
                        "Unable to create directory"};

TEST_F(UploadFaults, TcpChunks) {
    SetOptions([](TOptions& o) { o.UseSecondaryDataProtocol = true; });
    Start();
    Check(true, {kDiskFull, kFolderLocked, kFolderGone,
                 {"the completed transfer file cannot be renamed",
                  [](TFaultEnv& e, const std::string&) {
                      e.RenameFault = [](auto&, auto&) { return TFaultEnv::Fail(EIO); };
                  },
                  "Cannot rename"}});
}

TEST_F(UploadFaults, FtpStores) {
    Start();
    Check(false, {kDiskFull, kFolderLocked, kFolderGone});
}

// A chunk that finds the disk full is taken whole or not at all.
TEST_F(UploadFaults, AChunkCutShortLeavesNothingOfItself) {
    SetOptions([](TOptions& o) { o.UseSecondaryDataProtocol = true; });
    Start();
    ASSERT_FALSE(TcpUpload("xml1.rar", 2));  // the first chunk is in
    env.DiskRoom = 3;
    ASSERT_FALSE(TcpUpload("xml1.rar", 1));
    EXPECT_EQ(fs::file_size(PharmFile(3, "xml1.rar.trf")), 8u);
}

}  // namespace
