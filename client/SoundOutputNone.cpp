// The sound output of a build without SFML's audio module.

#include "SoundOutput.h"

std::unique_ptr<SoundOutput> openSoundOutput(const std::string&) { return nullptr; }

const char* const NO_SOUND_LINE = "this build has no sound; playing without sound";
