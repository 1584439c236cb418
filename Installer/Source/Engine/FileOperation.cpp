/*
 * Reserves an operation's slice of progress: from position 0.25, a weight of 0.5 starts the next
 * at 0.75.
 */
#include "Engine/FileOperation.h"

#include "Engine/ProgressMeter.h"

InstallerStatus FileOperation::BeginProgress(bool& pushed)
{
    ProgressMeter& meter = ProgressMeter::Get();
    const float position = meter.GetPosition();
    meter.PushRange(position, weight);
    meter.SetPosition(position + weight);
    pushed = true;
    return InstallerStatus();
}
