// The video workflow's commands of the dispatcher: progress, the evolve
// queue, the course scan, the sample files, fragmented-MP4 streaming and
// video transcription.
#pragma once

namespace dispatch { class Dispatcher; }

namespace video {

void register_commands(dispatch::Dispatcher& d);

}  // namespace video
