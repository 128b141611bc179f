/*
 * Runs add-on packages through unpacking, state keeping and background installs, on real files
 * below a temporary root. Archives come from WriteTarGz or GNU tar, go through extractAddonTarGz,
 * and what lands on disk is compared with what was packed. The installer tests put a PackageServer
 * on loopback behind the base address, start work with installAsync and then read the state files.
 * installAsync answers before its worker has finished, so waitForWorkers has to come between
 * starting an install and judging its outcome.
 */
#include "backend/users/addon_installer.hpp"

#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <atomic>
#include <fstream>
#include <condition_variable>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "backend/appliance_dashboard.hpp"
#include "http/request.hpp"
#include "http/server.hpp"
#include "http/writers.hpp"
#include "process/command.hpp"
#include "support/tar_archive.hpp"
#include "support/temp_root.hpp"

namespace vorn::backend {
namespace {

namespace fs = std::filesystem;
using vorn::testing::TempRoot;

using Entry = vorn::testing::TarEntry;
using vorn::testing::WriteTarGz;

// Every file and directory below `dir`, relative, directories with a trailing "/".
std::set<std::string> tree(const fs::path& dir) {
  // The iterator does not descend into symbolic links by default, so a link to a directory shows
  // up as one name and nothing behind it is listed.
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), dir).string();
    // is_directory() follows links, so the extra is_symlink() test keeps a link to a directory
    // from being listed with a slash as if it were a real one.
    out.insert(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
  }
  return out;
}

std::string slurp(const fs::path& p) {
  // A file that cannot be opened reads as an empty string, so comparing with non-empty text also
  // proves that the file is there.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(AddonArchive, EntriesStayInsideTheDestinationAndOnlyFilesAndDirectoriesAreWritten) {
  TempRoot root;
  const fs::path dest = root.dir() / "state" / "addons";
  fs::create_directories(dest);
  const std::string archive = (root.dir() / "pkg.tar.gz").string();
  // The destination lies two levels below the root, which leaves room to notice climbing:
  // "../escape.txt" would land in state/, and "models/../../../escape2.txt" in the root itself.
  // The last four entries try names the installer keeps for itself, such as face.json or
  // cuda.tar.gz. "lpr.json.d" only begins like one of them and has to be unpacked.
  WriteTarGz(archive, {
                          {"../escape.txt", AE_IFREG, "x"},
                          {"/abs.txt", AE_IFREG, "x"},
                          {"models/../../../escape2.txt", AE_IFREG, "x"},
                          {"..hidden", AE_IFREG, "x"},
                          {"./", AE_IFDIR},
                          {"models/", AE_IFDIR},
                          {"models/sub/../lpr.onnx", AE_IFREG, "weights", "", 0755},
                          {"deep/er/file.bin", AE_IFREG, "deep"},
                          {"link", AE_IFLNK, "", "/etc/passwd"},
                          {"models/hard", AE_IFREG, "", "models/lpr.onnx"},
                          {"null", AE_IFCHR},
                          {"pipe", AE_IFIFO},
                          {"face.json", AE_IFREG, "{\"status\":\"installed\"}"},
                          {"cuda.tar.gz", AE_IFREG, "x"},
                          {"ppe.tar.gz.part/inner", AE_IFREG, "x"},
                          {"lpr.json.d/ok.txt", AE_IFREG, "fine"},
                      });
  // The added slash checks that a destination written with a trailing separator gives the same
  // result as one without. Unwanted entries are skipped and the package as a whole still succeeds.
  Status st = extractAddonTarGz(archive, dest.string() + "/");
  ASSERT_TRUE(st) << st.error().text();
  // Comparing the whole tree also catches what should not exist. "models/sub/../lpr.onnx" is
  // reduced to models/lpr.onnx before writing, so no models/sub appears, and the symbolic link,
  // the hard link, the device and the pipe leave no trace.
  EXPECT_EQ(tree(dest), (std::set<std::string>{"models/", "models/lpr.onnx", "deep/", "deep/er/", "deep/er/file.bin",
                                                "lpr.json.d/", "lpr.json.d/ok.txt"}));
  // Listing the parent as well shows that nothing was put beside the destination, where
  // "../escape.txt" would have gone.
  EXPECT_EQ(tree(root.dir() / "state"), (std::set<std::string>{"addons/", "addons/models/", "addons/models/lpr.onnx",
                                                               "addons/deep/", "addons/deep/er/", "addons/deep/er/file.bin",
                                                               "addons/lpr.json.d/", "addons/lpr.json.d/ok.txt"}));
  EXPECT_FALSE(fs::exists(root.dir() / "escape.txt"));
  EXPECT_EQ(slurp(dest / "models" / "lpr.onnx"), "weights");
  // The entry was packed with mode 0755, yet the file must end as 0644: permissions in the package
  // are not carried over.
  struct stat s {};
  ASSERT_EQ(::stat((dest / "models" / "lpr.onnx").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0644u);
}

// A file past the per-entry limit fails the package as the total does: cut, it would leave
// a broken add-on reported installed. So does a package of too many entries.
TEST(AddonArchive, PackagesOverAnyLimitFail) {
  TempRoot root;
  const fs::path src = root.dir() / "src";
  fs::create_directories(src);
  // Sparse files: GNU tar stores only their data, so nothing here is large on disk.
  auto sparse = [&](const std::string& name, off_t size) {
    // Only the first and last four bytes are written; ftruncate makes the rest a hole. An ASSERT
    // inside a lambda leaves just the lambda, so the test itself goes on after a failure here.
    int fd = ::open((src / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd, "tail", 4, size - 4), 4);
    ::close(fd);
  };
  auto tarOf = [&](const std::string& archive, std::vector<std::string> names) {
    // With -S tar records the holes instead of reading them out as zeros, which keeps the archives
    // small although their files count hundreds of mebibytes.
    std::vector<std::string> args = {"-S", "-czf", archive, "-C", src.string()};
    args.insert(args.end(), names.begin(), names.end());
    auto out = process::Command{"/usr/bin/tar", args}.timeout(std::chrono::seconds(60)).run(tasks::Context());
    ASSERT_TRUE(out && out->success()) << (out ? out->err : out.error().text());
  };
  // The shift binds tighter than the bar, so this is 512 * 1048576 + 1 = 536870913 bytes, one byte
  // over 512 MiB.
  sparse("over", off_t(512) << 20 | 1);
  // Each of these passes alone, as big0 shows below, but five of them make 2500 MiB, which only
  // the limit on the total can refuse.
  for (const char* n : {"big0", "big1", "big2", "big3", "big4"}) sparse(n, off_t(500) << 20);

  // A file of exactly the limit unpacks whole, holes kept.
  const std::string one = (root.dir() / "one.tar.gz").string();
  tarOf(one, {"big0"});
  const fs::path dest = root.dir() / "addons";
  fs::create_directories(dest);
  ASSERT_TRUE(extractAddonTarGz(one, dest.string()));
  EXPECT_EQ(fs::file_size(dest / "big0"), std::uintmax_t(500) << 20);
  std::string tail(4, '\0');
  int fd = ::open((dest / "big0").c_str(), O_RDONLY);
  // Reading the last four bytes shows that the data after the hole was put at its right offset,
  // not directly behind "head".
  ASSERT_EQ(::pread(fd, tail.data(), 4, (off_t(500) << 20) - 4), 4);
  struct stat s {};
  ::fstat(fd, &s);
  ::close(fd);
  EXPECT_EQ(tail, "tail");
  // st_blocks counts units of 512 bytes whatever the file system's block size. A file of 500 MiB
  // written without holes would take about 1024000 of them, far over the 64 MiB allowed here.
  EXPECT_LT(std::uint64_t(s.st_blocks) * 512, std::uint64_t(64) << 20) << "holes were written out";

  // The limits count a file's full length and not its stored data: "over" carries eight bytes of
  // content and is still refused for its size. The error text is compared whole because it alone
  // tells which of the limits was met.
  struct Case {
    std::vector<std::string> names;
    std::string error;
  } cases[] = {
      {{"over"}, "package holds a file larger than its size limit"},
      {{"big0", "big1", "big2", "big3", "big4"}, "package unpacks to more than its size limit"},
  };
  for (const Case& c : cases) {
    const std::string archive = (root.dir() / "pkg.tar.gz").string();
    tarOf(archive, c.names);
    Status st = extractAddonTarGz(archive, dest.string());
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().text(), c.error);
  }

  // The same limits, small, on ordinary files.
  const std::string small = (root.dir() / "small.tar.gz").string();
  WriteTarGz(small, {{"a", AE_IFREG, std::string(100, 'a')}, {"d", AE_IFDIR, ""}, {"b", AE_IFREG, std::string(100, 'b')}});
  const fs::path dest3 = root.dir() / "addons3";
  fs::create_directories(dest3);
  // The archive holds two files of 100 bytes and one directory, so 100 per file, 200 in total and
  // 3 entries is an exact fit and must pass. Each later case lowers one number by one and expects
  // the matching error. With a limit of 2 entries the package fails, which shows that directories
  // are counted too.
  struct Small {
    ExtractLimits limits;
    std::string error;  // empty: unpacks
  } smalls[] = {
      {{100, 200, 3}, ""},
      {{99, 200, 3}, "package holds a file larger than its size limit"},
      {{100, 199, 3}, "package unpacks to more than its size limit"},
      {{100, 200, 2}, "package holds more than its limit of entries"},
  };
  for (const Small& c : smalls) {
    Status st = extractAddonTarGz(small, dest3.string(), c.limits);
    EXPECT_EQ(st ? "" : st.error().text(), c.error);
  }
  // The three refused runs went into the same directory as the good one, and the file from the
  // good run still reads whole afterwards.
  EXPECT_EQ(slurp(dest3 / "a"), std::string(100, 'a'));
  EXPECT_EQ(ExtractLimits{}.entries, 10000u);
}

TEST(AddonArchive, DamagedArchivesFail) {
  TempRoot root;
  const std::string good = (root.dir() / "good.tar.gz").string();
  // The content is 100000 equal bytes, which compress to very little, so the half taken below ends
  // in the middle of the compressed stream.
  WriteTarGz(good, {{"f", AE_IFREG, std::string(100000, 'z')}});
  std::string bytes = slurp(good);
  // All three must be errors. An empty file in particular may not pass as a package that happens
  // to have no entries.
  struct Case {
    const char* what;
    std::string data;
  } cases[] = {
      {"not gzip", "plain text, not an archive"},
      {"cut short", bytes.substr(0, bytes.size() / 2)},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    const std::string path = (root.dir() / "bad.tar.gz").string();
    root.write("/bad.tar.gz", c.data);
    fs::create_directories(root.dir() / "out");
    EXPECT_FALSE(extractAddonTarGz(path, (root.dir() / "out").string())) << c.what;
  }
  // An archive that does not exist is reported through the returned Status like the damaged ones.
  EXPECT_FALSE(extractAddonTarGz((root.dir() / "missing.tar.gz").string(), root.dir().string()));
  // A symbolic link already in the destination is not followed.
  fs::create_directories(root.dir() / "dest");
  // The archive used here is a good one and its entry name is plain; only the link at dest/models
  // would carry the write into outside/. The call has to fail, and outside/ has to stay empty,
  // since an error that came after the write would be too late.
  fs::create_directories(root.dir() / "outside");
  fs::create_directory_symlink(root.dir() / "outside", root.dir() / "dest" / "models");
  const std::string via = (root.dir() / "via.tar.gz").string();
  WriteTarGz(via, {{"models/x.onnx", AE_IFREG, "x"}});
  EXPECT_FALSE(extractAddonTarGz(via, (root.dir() / "dest").string()));
  EXPECT_TRUE(fs::is_empty(root.dir() / "outside"));
}

TEST(AddonState, ReadsFallBackToIdleAndTechnicalErrorsAreHidden) {
  TempRoot root;
  platform::System sys = root.system();
  // The blanks around the state directory are trimmed, and "addons" is added below it. The base
  // address stays empty because no download is made in this test.
  AddonInstaller installer(AddonSettings{&sys, " " + (root.dir() / "s").string() + " ", ""});
  EXPECT_EQ(installer.dir(), (root.dir() / "s" / "addons").string());
  // An empty `file` means that no state file is written at all. Damaged JSON and an empty status
  // both read as idle. An error text holding an address, an HTTP status or a file path also turns
  // the state to idle with no message, while a sentence worded for the user comes through
  // unchanged. The last case shows that the key is matched whatever its letter case.
  struct Case {
    std::string file;
    std::string status, error;
  } cases[] = {
      {"", "idle", ""},
      {"not json", "idle", ""},
      {"{\"status\":\"\"}", "idle", ""},
      {"{\"status\":\"error\",\"error\":\"GET https://x/vorn/addons/lpr.tar.gz failed\"}", "idle", ""},
      {"{\"status\":\"error\",\"error\":\"HTTP 500\"}", "idle", ""},
      {"{\"status\":\"error\",\"error\":\"open /var/lib/x\"}", "idle", ""},
      {"{\"status\":\"error\",\"error\":\"Download did not finish. Try again.\"}", "error",
       "Download did not finish. Try again."},
      {"{\"Status\":\"installed\"}", "installed", ""},
  };
  for (const Case& c : cases) {
    // Clearing the directory in each round keeps the file of one case from answering for the next,
    // above all where a case has no file.
    fs::remove_all(root.dir() / "s");
    if (!c.file.empty()) root.write("/s/addons/lpr.json", c.file);
    AddonInstallState s = installer.readState("lpr");
    EXPECT_EQ(s.status, c.status) << c.file;
    EXPECT_EQ(s.error, c.error) << c.file;
  }
  installer.writeState("face", "error", "Could not install package. Try again.");
  // The exact bytes matter, as this file is what a later process reads back through readState.
  EXPECT_EQ(root.read("/s/addons/face.json"), "{\"status\":\"error\",\"error\":\"Could not install package. Try again.\"}");
  struct stat st {};
  ASSERT_EQ(::stat(root.path("/s/addons/face.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  installer.writeState("lpr", "downloading");
  installer.writeState("ppe", "installing");
  installer.writeState("cuda", "installed");
  // After a restart no worker is left to finish a download or an unpacking, so those two states
  // would never change again; they go back to idle. Finished states, installed and error, have to
  // survive the reset.
  installer.resetInterrupted();
  EXPECT_EQ(installer.readState("lpr").status, "idle");
  EXPECT_EQ(installer.readState("ppe").status, "idle");
  EXPECT_EQ(installer.readState("cuda").status, "installed");
  EXPECT_EQ(installer.readState("face").status, "error");
}

TEST(AddonState, BaseAddressLosesItsTrailingSlashes) {
  TempRoot root;
  platform::System sys = root.system();
  // However the setting is written, with no slash, one or three, with or without blanks, the
  // result is the same, so a package name can be joined with exactly one slash.
  for (std::string setting : {"http://127.0.0.1:9/pkgs", "http://127.0.0.1:9/pkgs/", " http://127.0.0.1:9/pkgs/// "})
    EXPECT_EQ(addonsBaseURL(AddonSettings{&sys, "", setting}), "http://127.0.0.1:9/pkgs") << setting;
  // A setting of blanks alone counts as not set and gives the built-in address.
  EXPECT_EQ(addonsBaseURL(AddonSettings{&sys, "", "  "}), DefaultAddonsBaseURL);
  // rfind with position 0 can match only at the very start, so this is a test for the prefix.
  EXPECT_EQ(std::string(DefaultAddonsBaseURL).rfind("https://", 0), 0u);
  // With no state directory set, the default path is used and placed below the root of the given
  // System, which keeps tests away from the real /var/lib.
  EXPECT_EQ(addonsDir(AddonSettings{&sys, "", ""}), root.path("/var/lib/korvel-vorn") + "/addons");
}

// A package server on loopback: each path answers as its handler says.
struct PackageServer {
  // Guards `released`, which every handler waits on; `cv` wakes them when it turns true.
  std::mutex mu;
  std::condition_variable cv;
  // Starts open, so a test that never calls hold() is served at once.
  bool released = true;
  // Handlers raise it on server threads while the test thread reads it, hence the atomic. It goes
  // up before the gate, so a request that is being held is already counted.
  std::atomic<int> requests{0};
  // Handlers read this without taking the lock, so a test that serves a good package has to fill
  // it before the first install starts.
  std::string archive;  // the body of a good package
  // Declared after the mutex and the condition variable, so it is destroyed before them; its
  // handler uses both through `this`.
  std::unique_ptr<http::Server> server;
  std::string base;

  PackageServer() {
    server = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) {
      ++requests;
      {
        // The gate stands in front of the path check, so hold() stops every answer, the 404
        // included.
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return released; });
      }
      const std::string& p = r.path();
      if (p == "/pkgs/lpr.tar.gz" || p == "/pkgs/forensic-clip.tar.gz") {
        w.writeHeader(200);
        (void)w.write(archive);
      } else if (p == "/pkgs/face.tar.gz") {
        w.writeHeader(200);  // an empty body
      } else if (p == "/pkgs/ppe.tar.gz") {
        // Taking over the raw connection allows an answer the writer would not make: it promises
        // 100000 bytes, sends the seven of "partial" and then closes. The client has to notice the
        // short body.
        auto conn = w.takeOver();
        if (!conn) return;
        (void)(*conn)->writeAll("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial", http::NoDeadline);
        (*conn)->shutdown();
      } else if (p == "/pkgs/cuda.tar.gz") {
        w.writeHeader(200);
        (void)w.write("this is not a gzip archive");
      } else {
        http::WriteError(w, 404, "no such package");
      }
    });
    // Port 0 lets the system choose a free port, so test runs side by side do not collide. The
    // check is an EXPECT because an ASSERT contains a return that a constructor does not accept.
    auto addr = server->listen("127.0.0.1:0");
    EXPECT_TRUE(addr);
    base = "http://" + (addr ? *addr : std::string()) + "/pkgs/";
  }
  void hold() {
    std::lock_guard lock(mu);
    released = false;
  }
  void release() {
    {
      // The flag changes under the lock, so a handler cannot test it, find it false and then miss
      // the wake-up that follows.
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
  ~PackageServer() {
    // The gate has to open before the shutdown; otherwise a handler could still be waiting on
    // members that are about to be destroyed.
    release();
    server->shutdown();
  }
};

TEST(AddonInstaller, WorkerEndsInTheStateOfEachServerAnswer) {
  TempRoot root;
  platform::System sys = root.system();
  PackageServer pkg;
  const std::string pkgPath = (root.dir() / "lpr-src.tar.gz").string();
  WriteTarGz(pkgPath, {{"lpr.onnx", AE_IFREG, "plate model"}});
  pkg.archive = slurp(pkgPath);
  AddonInstaller installer(AddonSettings{&sys, (root.dir() / "state").string(), pkg.base});
  const fs::path dir = root.dir() / "state" / "addons";
  // Each id asks the server for a different kind of answer. A refusal, a broken transfer and a bad
  // archive each have their own message, so the text also tells at which stage the worker stopped.
  struct Case {
    const char* id;
    std::string status, error;
  } cases[] = {
      {"lpr", "installed", ""},
      {"openvino", "error", "Package temporarily unavailable. Try again shortly."},  // 404
      {"face", "error", "Download did not finish. Try again."},                      // empty body
      {"ppe", "error", "Download did not finish. Try again."},                       // dropped connection
      {"cuda", "error", "Could not install package. Try again."},                    // not an archive
  };
  // Every call answers "downloading", even for packages that are bound to fail: the outcome is
  // known only to the worker and reaches callers through the state file.
  for (const Case& c : cases) EXPECT_EQ(installer.installAsync(c.id).status, "downloading") << c.id;
  installer.waitForWorkers();
  for (const Case& c : cases) {
    AddonInstallState s = installer.readState(c.id);
    EXPECT_EQ(s.status, c.status) << c.id;
    EXPECT_EQ(s.error, c.error) << c.id;
    // Whatever the outcome, the partial download is removed, so a later attempt does not find half
    // a file.
    EXPECT_FALSE(fs::exists(dir / (std::string(c.id) + ".tar.gz.part"))) << c.id;
  }
  EXPECT_EQ(slurp(dir / "lpr.onnx"), "plate model");
  // A package that was unpacked is deleted; its content is all that stays.
  EXPECT_FALSE(fs::exists(dir / "lpr.tar.gz"));
  EXPECT_TRUE(fs::exists(dir / "cuda.tar.gz"));  // kept after a failed unpacking

  // Installed stays installed; a failed one starts again from the download.
  const int before = pkg.requests;
  EXPECT_EQ(installer.installAsync("lpr").status, "installed");
  EXPECT_EQ(installer.installAsync("openvino").status, "downloading");
  installer.waitForWorkers();
  // Two calls but only one more request: the installed add-on answers from its state, and only the
  // failed one goes to the server again.
  EXPECT_EQ(pkg.requests, before + 1);
}

TEST(AddonInstaller, GoingAwayCancelsARunningDownload) {
  TempRoot root;
  platform::System sys = root.system();
  PackageServer pkg;
  // With the gate closed the download cannot finish, so the installer is certain to be destroyed
  // while it is running.
  pkg.hold();
  {
    AddonInstaller installer(AddonSettings{&sys, (root.dir() / "state").string(), pkg.base});
    ASSERT_EQ(installer.installAsync("lpr").status, "downloading");
    // Waits up to 2000 * 5 ms = 10 seconds for the request to reach the server. Without this the
    // installer could be gone before its worker had sent anything, and the test would not show a
    // running transfer being cancelled.
    for (int i = 0; i < 2000 && pkg.requests == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(pkg.requests, 1);
  }
  // A second installer on the same directory knows only what is on disk, so the first one must
  // have written its last state before its destructor returned.
  AddonInstaller after(AddonSettings{&sys, (root.dir() / "state").string(), pkg.base});
  EXPECT_EQ(after.readState("lpr").error, "Download interrupted. Check internet connection and retry.");
  EXPECT_FALSE(fs::exists(root.dir() / "state" / "addons" / "lpr.tar.gz.part"));
}

TEST(AddonInstaller, PackageAddressMustUseHttpOrHttpsAsTheSettingSays) {
  TempRoot root;
  platform::System sys = root.system();
  // The setting is not judged by installAsync; the worker fails and leaves the message in the
  // state. The three rounds share one state directory, so each also starts over from the error
  // left by the round before.
  for (std::string setting : {"ftp://127.0.0.1:9/pkgs", "file:///tmp/pkgs", "127.0.0.1:9/pkgs"}) {
    AddonInstaller installer(AddonSettings{&sys, (root.dir() / "state").string(), setting});
    ASSERT_EQ(installer.installAsync("lpr").status, "downloading");
    installer.waitForWorkers();
    EXPECT_EQ(installer.readState("lpr").error, "Package temporarily unavailable. Try again shortly.") << setting;
  }
}

TEST(AddonInstaller, ConcurrentRequestsForOneAddonStartOneDownload) {
  testing::ApplianceDashboard d;
  PackageServer pkg;
  const std::string pkgPath = (d.root.dir() / "src.tar.gz").string();
  WriteTarGz(pkgPath, {{"clip.onnx", AE_IFREG, "clip"}});
  pkg.archive = slurp(pkgPath);
  d.restart([&](ServicesSettings& s) { s.addons = AddonSettings{&d.sys, (d.root.dir() / "state").string(), pkg.base}; });
  // Taken after the restart, so that the reference belongs to the installer made from the settings
  // above.
  AddonInstaller& installer = *d.services->addons;
  // Closed before the callers start. If the download could finish in between, a late caller would
  // find the add-on installed and get 200 instead of 202.
  pkg.hold();
  // Sized in advance, so each thread writes to its own element and needs no lock.
  std::vector<http::ClientResponse> answers(6);
  {
    // The threads are joined at the end of this block, before the answers are read. They can all
    // return while the gate is still closed, which shows that the route does not wait for the
    // download.
    std::vector<std::jthread> callers;
    for (auto& a : answers)
      callers.emplace_back([&] { a = d.call("POST", "/api/hardware/addons/forensic-clip/install", "", "", true); });
  }
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 202);
    EXPECT_EQ(a.body, "{\"status\":\"downloading\"}\n");
    EXPECT_EQ(a.headers.get("Content-Type"), "application/json");
  }
  pkg.release();
  installer.waitForWorkers();
  // Six callers, one request: those who come while a download is running share it.
  EXPECT_EQ(pkg.requests, 1);
  // An add-on that is already there answers 200 at once, where a started or running install
  // answers 202.
  auto done = d.call("POST", "/api/hardware/addons/forensic-clip/install");
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, "{\"status\":\"installed\"}\n");
  auto unknown = d.call("POST", "/api/hardware/addons/yolo/install");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "Unknown hardware add-on.\n");
  // No graphics device in the test's kernel tree: the profile marks both accelerators
  // unsupported, and neither is fetched.
  for (const char* id : {"openvino", "cuda"}) {
    auto refused = d.call("POST", std::string("/api/hardware/addons/") + id + "/install");
    EXPECT_EQ(refused.status, 409) << id;
    EXPECT_EQ(refused.body, "This add-on is not supported by this appliance's hardware.\n") << id;
    // A refusal leaves the state untouched, so nothing later reads it as a failed install.
    EXPECT_EQ(installer.readState(id).status, "idle") << id;
  }
  EXPECT_EQ(pkg.requests, 1);
}

}  // namespace
}  // namespace vorn::backend
