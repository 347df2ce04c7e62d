#pragma once

// Send-side options, with RakNet 4's names and values.

enum PacketPriority {
    IMMEDIATE_PRIORITY,  // goes out in the next update, ahead of everything else
    HIGH_PRIORITY,
    MEDIUM_PRIORITY,
    LOW_PRIORITY,
    NUMBER_OF_PRIORITIES
};

// Codes 0 to 4 are what travels on the wire; 5 to 7 exist only on the sending side
// (they travel as 0, 2 and 3) and ask for ID_SND_RECEIPT_ACKED / ID_SND_RECEIPT_LOSS.
enum PacketReliability {
    UNRELIABLE,
    UNRELIABLE_SEQUENCED,
    RELIABLE,
    RELIABLE_ORDERED,
    RELIABLE_SEQUENCED,
    UNRELIABLE_WITH_ACK_RECEIPT,
    RELIABLE_WITH_ACK_RECEIPT,
    RELIABLE_ORDERED_WITH_ACK_RECEIPT,
    NUMBER_OF_RELIABILITIES
};
