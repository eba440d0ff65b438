#pragma once

// An open file descriptor with one owner: closed when its owner goes, handed on only by a move. A function
// that hands a descriptor over returns one of these; a function that only uses a descriptor takes a plain int.
//
// Closing keeps errno as it was: a failure that a caller reads from errno after the descriptor went out of
// scope stays the failure of the call that made it. Where the result of the close itself matters (a write
// error that shows only there), close() gives it.

class FileDescriptor {
public:
    FileDescriptor() = default;
    // Takes `fd' over; a negative value (a failed open) leaves the object empty.
    explicit FileDescriptor(int fd) : fd_(fd < 0 ? -1 : fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        reset(other.release());
        return *this;
    }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

    // Gives the descriptor up without closing it (to a new owner); the object is empty afterwards.
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Closes the descriptor held, if any, and takes `fd' over in its place.
    void reset(int fd = -1) noexcept;

    // Closes the descriptor now and returns what ::close() returned, with its errno; the object is empty
    // afterwards. An empty object gives 0.
    int close() noexcept;

private:
    int fd_ = -1;
};
