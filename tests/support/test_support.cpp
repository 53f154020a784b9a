/*
 * Gives tests a scratch working folder, scripted dialog answers, image pairs encoded byte by byte,
 * whole-file reads and writes, and runs of the command-line program. A run has two halves:
 * start_cli forks the child with its streams sent to temporary files, and finish_cli waits for it,
 * reads those files back and deletes them. run_cli joins the halves in one blocking call, while
 * CliProcess holds the state between them so that a test can act on the live process.
 */
#include "support/test_support.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace fmtest {

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    std::random_device rd;
    const auto base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / ("fieldmend-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) +
                                 "-" + std::to_string(rd() % 100000));
        // create_directory returns false for a folder that is already there, so an existing one is
        // not adopted and the next candidate is tried.
        if (fs::create_directory(candidate)) {
            path_ = candidate;
            break;
        }
    }
    if (path_.empty()) throw std::runtime_error("cannot create a temporary folder");
    // Saved before the move, since the destructor returns here. The working directory belongs to
    // the whole process, so nested fixtures must end in reverse order.
    previous_ = fs::current_path();
    fs::current_path(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    // Leaves the folder before deleting it; the error_code overloads keep the destructor from
    // throwing.
    fs::current_path(previous_, ec);
    // A test may have taken permissions away from the folder, which could stop remove_all from
    // emptying it.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::optional<std::string> FakeDialogs::choose_file(const fieldmend::FileRequest& request) {
    // Recorded before the queue is looked at, so a request that an empty queue cancels is kept
    // too.
    requests.push_back(request);
    if (answers.empty()) return std::nullopt;
    auto answer = answers.front();
    answers.erase(answers.begin());
    return answer;
}

namespace {
// Overwrites sizeof(T) bytes in place, so the caller must size `bytes` first. Big-endian output
// reverses the host's bytes, which takes a little-endian host for granted.
template <typename T> void put(std::vector<char>& bytes, std::size_t offset, T value, bool big_endian) {
    unsigned char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    for (std::size_t i = 0; i < sizeof(T); ++i)
        bytes[offset + i] = static_cast<char>(big_endian ? raw[sizeof(T) - 1 - i] : raw[i]);
}
}  // namespace

fieldmend::AnalyzeHeader make_header(const std::vector<int>& sizes, int datatype,
                                     const std::vector<float>& voxel_size) {
    fieldmend::AnalyzeHeader h;
    // Clears the unset fields too, because write_analyze_pair copies the struct out as raw bytes.
    std::memset(&h, 0, sizeof h);
    h.sizeof_hdr = 348;
    h.extents = 16384;
    h.regular = 'r';
    h.dim[0] = static_cast<std::int16_t>(sizes.size());
    for (std::size_t i = 0; i < sizes.size() && i < 7; ++i) h.dim[i + 1] = static_cast<std::int16_t>(sizes[i]);
    h.datatype = static_cast<std::int16_t>(datatype);
    switch (datatype) {
        case 2: h.bitpix = 8; break;
        case 4: h.bitpix = 16; break;
        case 8:
        case 16: h.bitpix = 32; break;
        case 64: h.bitpix = 64; break;
        default: h.bitpix = 0;
    }
    h.pixdim[0] = 0;
    for (std::size_t i = 0; i < voxel_size.size() && i < 7; ++i) h.pixdim[i + 1] = voxel_size[i];
    return h;
}

// Values must fit the datatype, and integer types drop the fraction: 2.7 is stored as 2. The
// header goes out first, so a throw for an unsupported datatype leaves the .hdr behind.
std::string write_analyze_pair(const std::string& stem, const std::vector<int>& sizes,
                               const std::vector<double>& values, int datatype, bool big_endian,
                               const std::vector<float>& voxel_size) {
    const fieldmend::AnalyzeHeader h = make_header(sizes, datatype, voxel_size);
    std::vector<char> hb(348, 0);
    std::memcpy(hb.data(), &h, 348);
    if (big_endian) {
        // Rewrite the converted fields in big-endian order, field by field.
        put<std::int32_t>(hb, 0, h.sizeof_hdr, true);
        put<std::int32_t>(hb, 32, h.extents, true);
        for (int i = 0; i < 8; ++i) put<std::int16_t>(hb, 40 + 2 * i, h.dim[i], true);
        put<std::int16_t>(hb, 70, h.datatype, true);
        put<std::int16_t>(hb, 72, h.bitpix, true);
        for (int i = 0; i < 8; ++i) put<float>(hb, 76 + 4 * i, h.pixdim[i], true);
    }
    write_bytes(stem + ".hdr", hb);

    std::vector<char> ib;
    for (double v : values) {
        std::size_t at = ib.size();
        switch (datatype) {
            case 2:
                ib.resize(at + 1);
                ib[at] = static_cast<char>(static_cast<unsigned char>(v));
                break;
            case 4:
                ib.resize(at + 2);
                put<std::int16_t>(ib, at, static_cast<std::int16_t>(v), big_endian);
                break;
            case 8:
                ib.resize(at + 4);
                put<std::int32_t>(ib, at, static_cast<std::int32_t>(v), big_endian);
                break;
            case 16:
                ib.resize(at + 4);
                put<float>(ib, at, static_cast<float>(v), big_endian);
                break;
            case 64:
                ib.resize(at + 8);
                put<double>(ib, at, v, big_endian);
                break;
            default: throw std::runtime_error("unsupported datatype in fixture");
        }
    }
    write_bytes(stem + ".img", ib);
    return stem + ".hdr";
}

std::vector<char> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string& path, const std::vector<char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

std::vector<double> read_doubles(const std::string& path) {
    const auto bytes = read_bytes(path);
    // Whole doubles only: a 20-byte file gives two values and its last 4 bytes are dropped.
    std::vector<double> v(bytes.size() / 8);
    if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * 8);
    return v;
}

namespace {
std::string slurp_fd(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    return s;
}
}  // namespace

namespace {
struct Started {
    pid_t pid;
    int out_fd, err_fd;
    std::string out_name, err_name;
};

Started start_cli(const std::vector<std::string>& args, const std::string& workdir, unsigned timeout_s) {
    // Streams go to files so that large outputs cannot dead-lock a pipe.
    char out_name[] = "/tmp/fieldmend-cli-out-XXXXXX";
    char err_name[] = "/tmp/fieldmend-cli-err-XXXXXX";
    const int out_fd = ::mkstemp(out_name);
    const int err_fd = ::mkstemp(err_name);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Exit code 127 stands for a failed chdir as well as a failed execv. _exit keeps the child
        // from running the parent's exit handlers.
        if (::chdir(workdir.c_str()) != 0) ::_exit(127);
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        if (timeout_s > 0) ::alarm(timeout_s);  // the alarm outlives execv
        std::vector<std::string> argv_storage{FIELDMEND_CLI};
        argv_storage.insert(argv_storage.end(), args.begin(), args.end());
        // The pointers refer into argv_storage, which must not grow once they are taken; execv
        // needs the closing null.
        std::vector<char*> argv;
        for (auto& a : argv_storage) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return {pid, out_fd, err_fd, out_name, err_name};
}

CliRun finish_cli(const Started& s) {
    int status = 0;
    ::waitpid(s.pid, &status, 0);
    CliRun run;
    // Death by a signal becomes 128 plus its number: SIGKILL (9) gives 137.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ::lseek(s.out_fd, 0, SEEK_SET);
    ::lseek(s.err_fd, 0, SEEK_SET);
    // The child wrote through the same open file, which left the shared offset at the end of its
    // output; without the rewind above nothing would be read.
    run.out = slurp_fd(s.out_fd);
    run.err = slurp_fd(s.err_fd);
    ::close(s.out_fd);
    ::close(s.err_fd);
    ::unlink(s.out_name.c_str());
    ::unlink(s.err_name.c_str());
    return run;
}
}  // namespace

CliRun run_cli(const std::vector<std::string>& args, const std::string& workdir, unsigned timeout_s) {
    return finish_cli(start_cli(args, workdir, timeout_s));
}

CliProcess::CliProcess(const std::vector<std::string>& args, const std::string& workdir) {
    const Started s = start_cli(args, workdir, 0);
    pid_ = s.pid;
    out_fd_ = s.out_fd;
    err_fd_ = s.err_fd;
    out_name_ = s.out_name;
    err_name_ = s.err_name;
}

CliProcess::~CliProcess() {
    // After wait() pid_ is -1, and kill with -1 would signal every process this one may signal, so
    // this check must come first.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // Reaps the killed child, then closes and deletes its stream files.
    wait();
}

CliRun CliProcess::wait() {
    const CliRun run = finish_cli({pid_, out_fd_, err_fd_, out_name_, err_name_});
    // Marks the run as collected. Its descriptors are closed and its files gone by now, so wait()
    // is to be called only once.
    pid_ = -1;
    return run;
}

}  // namespace fmtest
