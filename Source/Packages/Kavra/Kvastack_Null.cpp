// The null layer, the start of every stack: every operation fails, so an
// operation that no layer of a stack implements fails. And the align layer,
// which adds no behaviour: it only gives its flag word a stack of its own.
#include "Packages/Kavra/KavraStacksPriv.h"

namespace System_Kavra
{
namespace
{
bool null_operation(Kvasystem*, KvaParams*)
{
    return false;
}
} // namespace

Kvasystem s_nullstack = {
    0,              // flag
    nullptr,        // next
    null_operation, // open
    null_operation, // close
    null_operation, // read
    null_operation, // write
    null_operation, // flush
    null_operation, // getfilesize
    null_operation, // setfilesize
    null_operation, // setposition
    null_operation, // reload
    null_operation, // abandon
};

Kvasystem s_alignstack = {0,       nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
} // namespace System_Kavra
