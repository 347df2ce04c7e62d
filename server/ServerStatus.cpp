/*
 * Joins a snapshot of the server's counts into one line of text, leaving out the port mapping part
 * when its text is empty.
 */
#include "ServerStatus.h"

std::string formatStatusLine(const ServerStatus& status) {
    std::string line = "Status: " + std::to_string(status.connected) + " connected, " +
                       std::to_string(status.seated) + " of " + std::to_string(status.seats) + " seats taken; in play: ";
    // The loop adds nothing for an empty list, so this word fills the gap.
    if (status.inPlay.empty()) line += "none";
    for (size_t i = 0; i < status.inPlay.size(); ++i) {
        const MatchScore& m = status.inPlay[i];
        // Separator before each match but the first: match 0 12-7, match 2 3-3.
        if (i > 0) line += ", ";
        line += "match " + std::to_string(m.match) + " " + std::to_string(m.player1) + "-" + std::to_string(m.player2);
    }
    const PeerCounters& p = status.peer;
    line += "; peer: sent " + std::to_string(p.datagramsSent) + " datagrams (" + std::to_string(p.bytesSent) +
            " bytes), received " + std::to_string(p.datagramsReceived) + " datagrams (" +
            std::to_string(p.bytesReceived) + " bytes), dropped: " + p.drops;
    if (!status.portMapping.empty()) line += "; port mapping: " + status.portMapping;
    return line;
}
