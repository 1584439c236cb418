// The null layer at the bottom of the stack: every operation fails, and its
// shutdown succeeds. An operation that no layer above implements ends here.

#include "System/File/FilePriv.h"

namespace System_File::Stacked
{
// The parameters stay unnamed because no slot looks at them: a null layer or null parms is
// harmless here, and nothing is written into parms for the caller to find. The slot name is pasted
// after null_, so QVN_NULL_SLOT(cd) defines null_cd.
#define QVN_NULL_SLOT(name)                                                                                  \
    bool null_##name(Filesystem*, FileParms*)                                                                \
    {                                                                                                        \
        return false;                                                                                        \
    }

QVN_NULL_SLOT(cd)
QVN_NULL_SLOT(close)
QVN_NULL_SLOT(create)
QVN_NULL_SLOT(cwd)
QVN_NULL_SLOT(dirwalk)
QVN_NULL_SLOT(exists)
QVN_NULL_SLOT(flush)
QVN_NULL_SLOT(getfileinfo)
QVN_NULL_SLOT(getfreespace)
QVN_NULL_SLOT(getpos)
QVN_NULL_SLOT(getrootchars)
QVN_NULL_SLOT(isabspath)
QVN_NULL_SLOT(isreadonly)
QVN_NULL_SLOT(makeabspath)
QVN_NULL_SLOT(mkdir)
QVN_NULL_SLOT(move)
QVN_NULL_SLOT(copy)
QVN_NULL_SLOT(open)
QVN_NULL_SLOT(read)
QVN_NULL_SLOT(readp)
QVN_NULL_SLOT(rmdir)
QVN_NULL_SLOT(setcachemode)
QVN_NULL_SLOT(seteof)
QVN_NULL_SLOT(setfileinfo)
QVN_NULL_SLOT(setpos)
QVN_NULL_SLOT(unlink)
QVN_NULL_SLOT(write)
QVN_NULL_SLOT(writep)
#undef QVN_NULL_SLOT

bool null_shutdown(Filesystem*, FileParms*)
{
    // Shutdown has nothing to release, so it reports success, unlike the generated slots.
    return true;
}

// The entries are matched to the members by position, so their order must follow the declaration
// of Filesystem. The slots share one signature, so two swapped entries would still compile. The
// null second entry is next: there is no layer below to pass an operation to.
Filesystem s_nullstack = {
    &s_nullstack,      nullptr,      null_cd,           null_close,        null_create,
    null_cwd,          null_dirwalk, null_exists,       null_flush,        null_getfileinfo,
    null_getfreespace, null_getpos,  null_getrootchars, null_isabspath,    null_isreadonly,
    null_makeabspath,  null_mkdir,   null_move,         null_copy,         null_open,
    null_read,         null_readp,   null_rmdir,        null_setcachemode, null_seteof,
    null_setfileinfo,  null_setpos,  null_unlink,       null_write,        null_writep,
    null_shutdown,
};
} // namespace System_File::Stacked
