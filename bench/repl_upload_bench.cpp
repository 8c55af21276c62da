// Upload rates of the replication data service over loopback: a file (256
// MiB unless another size in MiB is given) stored by curl through this
// server's FTP path, then sent over the TCP upload path in 64 KiB chunks.
// Prints MB/s (10^6 bytes per second) for each. Needs the private test
// database instance (scripts/db.sh start <folder> 3307, or $VT_TEST_DB_PORT)
// and curl.
//
// When vsftpd (Debian's package, not installed by scripts/install-deps.sh)
// is there, the same file is also stored through it, started here on another
// loopback port with anonymous upload into a private folder, and the ratio
// of this server's FTP rate to vsftpd's is printed; without it that
// comparison is skipped with a note.
//
// Then 100 pharmacies store an 8 MiB archive each through this server's FTP
// path at the same moment; every store must arrive whole.
//
//     build/bench/repl_upload_bench [MiB]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/options.h"
#include "protocol/component_stream.h"
#include "protocol/customer_info.h"
#include "protocol/frame_io.h"
#include "protocol/pharm_classes.h"
#include "replication/repl_data_service.h"
#include "support/fault_env.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/test_db.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 3;

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool WaitListening(int port) {
    for (int i = 0; i < 200; ++i) {
        if (LoopbackListens(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// Bytes per second that curl reports for one upload; 0 on failure.
double CurlUpload(const std::string& file, const std::string& url) {
    std::string cmd = "curl -sS -o /dev/null -w '%{speed_upload}' -T '" + file + "' '" + url + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return 0;
    char buf[128] = {0};
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    buf[n] = 0;
    int rc = pclose(p);
    return rc == 0 ? std::atof(buf) : 0;
}

std::string MakeSource(const TempDir& dir, int64_t size) {
    std::string path = dir.File("source.rar");
    std::ofstream f(path, std::ios::binary);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int64_t done = 0; done < size;) {
        for (auto& v : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            v = x;
        }
        int64_t n = std::min<int64_t>(size - done, static_cast<int64_t>(block.size() * 8));
        f.write(reinterpret_cast<const char*>(block.data()), n);
        done += n;
    }
    return path;
}

bool SameFiles(const std::string& a, const std::string& b) {
    std::error_code ec;
    if (std::filesystem::file_size(a, ec) != std::filesystem::file_size(b, ec) || ec) return false;
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::vector<char> ba(1 << 20), bb(1 << 20);
    while (fa && fb) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
    }
    return true;
}

// This server's FTP path.
double BenchOwnFtp(TZorvelCentralServerSrv& srv, const std::string& source, const std::string& rarDir) {
    int port = srv.FtpPort();
    std::vector<double> rates;
    for (int i = 0; i < kRuns; ++i) {
        double r = CurlUpload(source, "ftp://pharm1:BenchPass1@127.0.0.1:" + std::to_string(port) + "/xml1.rar");
        if (r <= 0 || !SameFiles(source, rarDir + "/pharm1/xml1.rar")) {
            std::cerr << "upload to this server failed\n";
            return 0;
        }
        rates.push_back(r);
    }
    return Median(rates);
}

// Pharmacies 1..n store a copy of `file` each at the same moment; returns
// how many arrived whole, and the aggregate rate in `rate`.
constexpr int kCrowd = 100;
int BenchCrowd(TZorvelCentralServerSrv& srv, const std::string& file, const std::string& rarDir, double& rate) {
    const int port = srv.FtpPort();
    std::vector<std::thread> clients;
    std::vector<int> ok(kCrowd, 0);
    const auto start = Clock::now();
    for (int i = 1; i <= kCrowd; ++i)
        clients.emplace_back([&, i] {
            const std::string user = "pharm" + std::to_string(i), pass = "BenchPass" + std::to_string(i);
            ok[i - 1] = CurlUpload(file, "ftp://" + user + ":" + pass + "@127.0.0.1:" + std::to_string(port) +
                                             "/xml2.rar") > 0 &&
                        SameFiles(file, rarDir + "/" + user + "/xml2.rar");
        });
    for (auto& t : clients) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    rate = static_cast<double>(std::filesystem::file_size(file)) * kCrowd / secs;
    return static_cast<int>(std::count(ok.begin(), ok.end(), 1));
}

constexpr const char* kVsftpd = "/usr/sbin/vsftpd";

bool VsftpdInstalled() { return access(kVsftpd, X_OK) == 0; }

// vsftpd on another loopback port, anonymous upload into a private folder;
// 0 when it fails.
double BenchVsftpd(const TempDir& dir, const std::string& source) {
    const char* exe = kVsftpd;
    std::filesystem::create_directories(dir.File("vsftpd/root"));
    std::filesystem::create_directories(dir.File("vsftpd/empty"));
    int port = FreeLoopbackPort();
    std::string conf = dir.File("vsftpd/vsftpd.conf");
    std::ofstream(conf) << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << port
                        << "\nbackground=NO\nrun_as_launching_user=YES\nanonymous_enable=YES\n"
                           "anon_upload_enable=YES\nwrite_enable=YES\nno_anon_password=YES\nanon_root="
                        << dir.File("vsftpd/root") << "\nlocal_enable=NO\npasv_enable=YES\npasv_address=127.0.0.1\n"
                        << "secure_chroot_dir=" << dir.File("vsftpd/empty")
                        << "\nseccomp_sandbox=NO\nxferlog_enable=NO\n";
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>(exe), const_cast<char*>(conf.c_str()), nullptr};
    if (posix_spawn(&pid, exe, nullptr, nullptr, argv, environ) != 0) {
        std::cerr << "vsftpd could not be started\n";
        return 0;
    }
    std::vector<double> rates;
    if (WaitListening(port)) {
        for (int i = 0; i < kRuns; ++i) {
            std::error_code ec;
            std::filesystem::remove(dir.File("vsftpd/root/xml1.rar"), ec);  // vsftpd does not overwrite
            double r = CurlUpload(source, "ftp://anonymous:x@127.0.0.1:" + std::to_string(port) + "/xml1.rar");
            if (r <= 0 || !SameFiles(source, dir.File("vsftpd/root/xml1.rar"))) {
                std::cerr << "upload to vsftpd failed\n";
                rates.clear();
                break;
            }
            rates.push_back(r);
        }
    } else {
        std::cerr << "vsftpd did not start listening\n";
    }
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
    return rates.empty() ? 0 : Median(rates);
}

// The TCP upload path, 64 KiB per request.
class TFrameClient {
public:
    explicit TFrameClient(int port) : fd_(ConnectLoopback(port)) {}
    ~TFrameClient() { CloseFd(fd_); }
    bool Ok() const { return fd_ >= 0; }
    std::unique_ptr<TComponent> Exchange(const TComponent& c) {
        const std::string payload = EncodePharmComponent(c);
        if (!SendAll(fd_, FrameHeader(static_cast<int64_t>(payload.size())) + payload)) return nullptr;
        const std::string head = ReceiveUpTo(fd_, 4);
        if (head.size() != 4) return nullptr;
        return DecodePharmComponent(ReceiveUpTo(fd_, static_cast<uint32_t>(FrameCountFromBytes(head.data()))));
    }

private:
    int fd_;
};

double BenchTcp(TZorvelCentralServerSrv& srv, const std::string& source, const std::string& rarDir, int64_t size) {
    std::ifstream in(source, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<double> rates;
    for (int run = 0; run < kRuns; ++run) {
        TFrameClient c(srv.TcpPort());
        if (!c.Ok()) return 0;
        std::string name = "xml" + std::to_string(10 + run) + ".rar";
        TPharmServerSendFileCommand cmd;
        SetCommandCustomerLines(cmd, {"CustomerCode=1", "Password=BenchPass1"});
        cmd.PacketFileName = name;
        cmd.FileSize = static_cast<int32_t>(size);
        auto start = Clock::now();
        int64_t pos = 0;
        bool done = false;
        while (!done) {
            cmd.StartPosition = static_cast<int32_t>(pos);
            int64_t n = std::min<int64_t>(64 * 1024, size - pos);
            cmd.Data.Bytes().assign(data, static_cast<size_t>(pos), static_cast<size_t>(n));
            cmd.PacketSize = n;
            auto reply = c.Exchange(cmd);
            auto* r = PharmCast<TPharmServerSendFileResult>(reply.get());
            if (!r || r->StartPosition < 0) {
                std::cerr << "TCP upload failed at " << pos << "\n";
                return 0;
            }
            pos = r->StartPosition;
            done = r->IsTransfered;
        }
        double secs = std::chrono::duration<double>(Clock::now() - start).count();
        if (!SameFiles(source, rarDir + "/pharm1/" + name)) {
            std::cerr << "TCP upload arrived damaged\n";
            return 0;
        }
        rates.push_back(static_cast<double>(size) / secs);
    }
    return Median(rates);
}

}  // namespace

int main(int argc, char** argv) {
    int64_t mib = argc > 1 ? std::atoll(argv[1]) : 256;
    if (mib <= 0 || mib > 2000) mib = 256;
    int64_t size = mib << 20;
    try {
        TempDir dir;
        TestDatabase db;
        std::string pharmacies = "INSERT INTO pharmacy (id, name, inet_pass) VALUES (1, 'Bench', 'BenchPass1')";
        for (int i = 2; i <= kCrowd; ++i)
            pharmacies += ", (" + std::to_string(i) + ", 'Bench', 'BenchPass" + std::to_string(i) + "')";
        db.Exec(pharmacies);
        std::string rarDir = dir.File("rar");
        std::filesystem::create_directories(rarDir);
        db.EditOptions([&](TOptions& o) {
            o.RarFilesDir = rarDir;
            o.UseSecondaryDataProtocol = false;
            o.BlockDataServer = false;
        });
        std::string source = MakeSource(dir, size);

        TFaultEnv env;  // the real environment, keeping the options published here
        TZorvelCentralServerSrv srv(env, {.BindAddress = "127.0.0.1", .FtpPort = 0, .TcpPort = 0, .FtpDataPort = 0});
        bool started = false, stopped = false;
        srv.ServiceStart(started);
        double own = BenchOwnFtp(srv, source, rarDir);
        TempDir crowdDir;
        const std::string crowdFile = MakeSource(crowdDir, int64_t{8} << 20);
        double crowdRate = 0;
        const int crowdOk = BenchCrowd(srv, crowdFile, rarDir, crowdRate);
        srv.ServiceStop(stopped);

        // The comparison with vsftpd only where it is installed.
        const bool withVsftpd = VsftpdInstalled();
        const double vs = withVsftpd ? BenchVsftpd(dir, source) : 0;

        db.EditOptions([](TOptions& o) { o.UseSecondaryDataProtocol = true; });
        srv.ServiceStart(started);
        double tcp = BenchTcp(srv, source, rarDir, size);
        srv.ServiceStop(stopped);

        std::printf("Upload of %lld MiB over loopback, median of %d runs (MB = 10^6 bytes)\n",
                    static_cast<long long>(mib), kRuns);
        std::printf("  FTP, this server (curl):       %9.1f MB/s\n", own / 1e6);
        if (withVsftpd)
            std::printf("  FTP, vsftpd (curl):            %9.1f MB/s\n", vs / 1e6);
        else
            std::printf("  FTP, vsftpd: skipped, %s is not installed (apt-get install vsftpd to compare)\n", kVsftpd);
        std::printf("  TCP upload path, 64 KiB chunks: %8.1f MB/s\n", tcp / 1e6);
        if (vs > 0) std::printf("  Ratio this FTP / vsftpd:        %8.2f\n", own / vs);
        if (vs > 0) std::printf("  Ratio TCP upload path / vsftpd: %8.2f\n", tcp / vs);
        std::printf("  %d pharmacies storing 8 MiB at once by FTP: %d stored whole, %.1f MB/s together\n", kCrowd,
                    crowdOk, crowdRate / 1e6);
        return own > 0 && tcp > 0 && (!withVsftpd || vs > 0) && crowdOk == kCrowd ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
}
