// A file-system layer for tests: pushed on the stack while the object lives,
// it passes every operation to the layer below, except that it can fail the
// Nth call of chosen operations, shorten reads and overstate file sizes.
// Only one may be alive at a time.
#pragma once

#include "Quorvane/File.h"
#include "Quorvane/Types.h"

#include <cerrno>
#include <string>
#include <vector>

namespace QuorvaneTest
{
/// The operation set of one System_File::Stacked::Op number.
constexpr Quorvane::uint32 OnlyOp(int op)
{
    return 1u << op;
}

class FaultLayer
{
public:
    /// Operation sets, as masks of System_File::Stacked::Op bits.
    using Ops = Quorvane::uint32;
    static constexpr Ops Only(int op) { return OnlyOp(op); }
    static constexpr Ops k_read =
        OnlyOp(System_File::Stacked::Op::read) | OnlyOp(System_File::Stacked::Op::readp);
    static constexpr Ops k_write =
        OnlyOp(System_File::Stacked::Op::write) | OnlyOp(System_File::Stacked::Op::writep);
    static constexpr Ops k_rename = OnlyOp(System_File::Stacked::Op::move);
    static constexpr Ops k_fsync = OnlyOp(System_File::Stacked::Op::flush);
    static constexpr Ops k_open = OnlyOp(System_File::Stacked::Op::open);
    static constexpr Ops k_delete =
        OnlyOp(System_File::Stacked::Op::unlink) | OnlyOp(System_File::Stacked::Op::rmdir);

    /// The last error an injected failure leaves: a failed read or write of the system.
    static constexpr int k_injectedError = Quorvane::File::Error::k_systemBase + EIO;

    FaultLayer();
    ~FaultLayer();
    FaultLayer(const FaultLayer&) = delete;
    FaultLayer& operator=(const FaultLayer&) = delete;

    /// Fails the nth call (1 = the next one) of any operation in ops from now
    /// on: the call does nothing and returns false with the error as the last
    /// error. Later calls pass again. A new rule replaces the previous one.
    void FailNth(Ops ops, int n, int error = k_injectedError);
    /// Fails every call of ops from the nth on.
    void FailFrom(Ops ops, int n, int error = k_injectedError);
    /// Fails k calls of ops from the nth on, then passes again: a file that
    /// another program holds open for a while.
    void FailCount(Ops ops, int n, int k, int error = k_injectedError);
    /// From now on only calls whose path or destination contains the text
    /// count towards the rules above; empty counts every call.
    void FilterPath(const std::string& text);
    /// The read-only question answers yes for exactly these paths (tests run
    /// as root, for whom every file is writable); other paths go below.
    void AnswerReadOnly(const std::vector<std::string>& paths);
    /// No more injected failures.
    void Heal();
    /// Reads deliver at most this many bytes per call; 0 removes the limit.
    void LimitReads(int maxBytes);
    /// Every write waits this long before it goes below (a slow device);
    /// 0 removes the wait.
    void DelayWrites(int microseconds);
    /// Adds bytes to the size that file information of an open file reports.
    void OverstateSize(Quorvane::int64 bytes);
    /// Calls of ops that reached this layer since it was pushed.
    int Calls(Ops ops) const;
    /// Injected failures so far.
    int Failures() const;

    /// The layer's table (its identity on the stack).
    static Quorvane::File::Filesystem s_table;
};
} // namespace QuorvaneTest
