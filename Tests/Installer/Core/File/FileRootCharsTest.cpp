// The installer build's root rule, asked through the whole file stack: a
// path in the mounted-volumes folder has its volume as root.

#include "Quorvane/File.h"

#include <gtest/gtest.h>

namespace
{
TEST(InstallerRootCharsTest, VolumesFolderPathsHaveTheirVolumeAsRoot)
{
    const struct
    {
        const char* path;
        int root;
    } cases[] = {
        {"/Volumes/Disk/Data", 14},
        {"/Volumes/Disk/", 14},
        {"/Volumes/Disk", 13},
        {"\\Volumes\\Disk\\Data", 14},
        {"/vOLUMES/Disk\\Data", 14},
        {"/Volumes/", 9},
        {"/Volumes//Data", 10},
        {"/Volumes", 1},
        {"/VolumesX/Disk", 1},
        {"/Volume/Disk", 1},
        {"/Users/x", 1},
        {"//Volumes/Disk", 1},
        {"/", 1},
        {"Volumes/Disk/Data", 0},
        {"a", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path != nullptr ? c.path : "(null)");
        EXPECT_EQ(Quorvane::File::GetRootChars(c.path), c.root);
    }
}
} // namespace
