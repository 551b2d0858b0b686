#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "file.h"

namespace cf {

Status File::Zero(std::uint64_t offset, std::size_t n) {
  static const std::vector<std::uint8_t> zeros(64 * 1024, 0);
  while (n > 0) {
    std::size_t chunk = n < zeros.size() ? n : zeros.size();
    CF_RETURN_IF_ERROR(WriteAt(offset, zeros.data(), chunk));
    offset += chunk;
    n -= chunk;
  }
  return Status::kOk;
}

namespace {

Status WriteErrno(int err) {
  if (err == ENOSPC || err == EDQUOT || err == EFBIG) return Status::kMediumFull;
  return Status::kWriteFault;
}

Status OpenErrno(int err, const std::string& path) {
  switch (err) {
    case ENOENT: {
      // Tell a missing file from a missing folder.
      std::string::size_type slash = path.rfind('/');
      if (slash != std::string::npos && slash > 0) {
        struct stat st;
        if (::stat(path.substr(0, slash).c_str(), &st) != 0) return Status::kPathNotFound;
      }
      return Status::kNotFound;
    }
    case ENOTDIR:
      return Status::kPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
      return Status::kAccessDenied;
    case EEXIST:
      return Status::kExists;
    case ENAMETOOLONG:
      return Status::kInvalidName;
    case ENOMEM:
      return Status::kNoMemory;
    case ENOSPC:
      return Status::kMediumFull;
    default:
      return Status::kReadFault;
  }
}

class PosixFile final : public File {
  static constexpr std::size_t kPunchFrom = 64 * 1024;

 public:
  PosixFile(int fd, std::string path, bool remove_on_close)
      : fd_(fd), path_(std::move(path)), remove_on_close_(remove_on_close) {}
  ~PosixFile() override {
    if (remove_on_close_) ::unlink(path_.c_str());
    ::close(fd_);  // also drops the lock
  }

  Status ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::size_t* got) override {
    std::size_t done = 0;
    auto* p = static_cast<std::uint8_t*>(buf);
    while (done < n) {
      ssize_t r = ::pread(fd_, p + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Status::kReadFault;
      }
      if (r == 0) break;
      done += static_cast<std::size_t>(r);
    }
    *got = done;
    return Status::kOk;
  }

  Status WriteAt(std::uint64_t offset, const void* buf, std::size_t n) override {
    std::size_t done = 0;
    const auto* p = static_cast<const std::uint8_t*>(buf);
    while (done < n) {
      ssize_t r = ::pwrite(fd_, p + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return WriteErrno(errno);
      }
      if (r == 0) return Status::kWriteFault;
      done += static_cast<std::size_t>(r);
    }
    return Status::kOk;
  }

  Status Zero(std::uint64_t offset, std::size_t n) override {
    if (n == 0) return Status::kOk;
    std::uint64_t size = 0;
    CF_RETURN_IF_ERROR(Size(&size));
    if (offset >= size) return Status::kOk;  // nothing there to clear
    // A few sectors are cheaper to write over than to punch out (a hole means reworking the
    // file's extents, and the parts of blocks around it are written anyway).
    if (n >= kPunchFrom && ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                       static_cast<off_t>(offset), static_cast<off_t>(n)) == 0)
      return Status::kOk;
    return File::Zero(offset, n);
  }

  Status Size(std::uint64_t* size) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Status::kReadFault;
    *size = static_cast<std::uint64_t>(st.st_size);
    return Status::kOk;
  }

  Status SetSize(std::uint64_t size) override {
    while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      if (errno == EINTR) continue;
      return WriteErrno(errno);
    }
    return Status::kOk;
  }

  Status Sync() override {
    if (::fsync(fd_) != 0) return WriteErrno(errno);
    return Status::kOk;
  }

  void StartWriteback(std::uint64_t offset, std::size_t n) override {
    (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(n),
                            SYNC_FILE_RANGE_WRITE);
  }

  std::string Path() const override { return path_; }

 private:
  int fd_;
  std::string path_;
  bool remove_on_close_;
};

std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buf[4096];
  if (::getcwd(buf, sizeof(buf)) == nullptr) return path;
  std::string dir(buf);
  if (dir != "/") dir += '/';
  return dir + path;
}

// Writers exclude each other with an exclusive lock over the whole file. It is an open
// file description lock: it belongs to this open (not to the process), so two opens in one
// process exclude each other too, and it goes with the last descriptor of the open.
// Readers take none: they never stop a writer, and a writer never stops them.
Status LockExclusive(int fd) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end, however far the file grows
  while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    if (errno == EINTR) continue;
    return Status::kShareViolation;
  }
  return Status::kOk;
}

// Whether `path` names the file open as `fd`.
bool StillNamed(int fd, const std::string& path) {
  struct stat open_st, named_st;
  return ::fstat(fd, &open_st) == 0 && ::stat(path.c_str(), &named_st) == 0 &&
         open_st.st_dev == named_st.st_dev && open_st.st_ino == named_st.st_ino;
}

// How often a writer follows a name to a file that replaced the one it locked.
constexpr int kReplacedAttempts = 8;

}  // namespace

Status OpenPosixFile(const std::string& path, bool writable, CreateMode mode,
                     std::unique_ptr<File>* out) {
  if (path.empty()) return Status::kNotFound;
  int flags = (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  if (mode == CreateMode::kCreateNew) flags |= O_CREAT | O_EXCL;
  // A replaced file is cut only after we hold its lock, never under another writer.
  if (mode == CreateMode::kCreateOrOpen) flags |= O_CREAT;
  int fd = -1;
  for (int attempt = 1;; ++attempt) {
    fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return OpenErrno(errno, path);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return Status::kAccessDenied;
    }
    // A file nobody may write is read-only even for a superuser, who could open it anyway.
    if (writable && (st.st_mode & 0222) == 0) {
      ::close(fd);
      return Status::kAccessDenied;
    }
    if (!writable) break;
    Status s = LockExclusive(fd);
    if (s != Status::kOk) {
      ::close(fd);
      return s;
    }
    // The name may have gone to another file between the open and the lock (compact puts
    // its copy in place while it holds the lock, then lets go): changes to the file we
    // locked would be lost with it. Follow the name to the file it stands for now.
    if (StillNamed(fd, path)) break;
    ::close(fd);
    if (attempt == kReplacedAttempts) return Status::kShareViolation;
  }
  out->reset(new PosixFile(fd, Absolute(path), false));
  return Status::kOk;
}

Status CreateTempPosixFile(std::unique_ptr<File>* out) {
  const char* dir = ::getenv("TMPDIR");
  std::string pattern = (dir != nullptr && dir[0] != '\0') ? dir : "/tmp";
  if (pattern.back() != '/') pattern += '/';
  pattern += "stgXXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return OpenErrno(errno, pattern);
  Status s = LockExclusive(fd);
  if (s != Status::kOk) {
    ::unlink(buf.data());
    ::close(fd);
    return s;
  }
  out->reset(new PosixFile(fd, Absolute(buf.data()), true));
  return Status::kOk;
}

}  // namespace cf
