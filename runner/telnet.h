#ifndef QUILDER_RUNNER_TELNET_H
#define QUILDER_RUNNER_TELNET_H

// The telnet vocabulary (RFC 854 and the option RFCs): the command bytes that follow an IAC and
// the option numbers that this system's session, hosts and tests speak of. One home for every
// telnet byte; not part of the installed library.

// Command bytes.
enum : int {
    TN_SE = 240,  // end of a subnegotiation
    TN_NOP = 241,
    TN_DM = 242,  // data mark
    TN_BRK = 243,
    TN_IP = 244,   // interrupt process
    TN_AO = 245,   // abort output
    TN_AYT = 246,  // are you there
    TN_EC = 247,   // erase character
    TN_EL = 248,   // erase line
    TN_GA = 249,   // go ahead
    TN_SB = 250,   // start of a subnegotiation
    TN_WILL = 251,
    TN_WONT = 252,
    TN_DO = 253,
    TN_DONT = 254,
    TN_IAC = 255,  // interpret as command; IAC IAC is the data byte 255
};

// Option numbers.
enum : int {
    OPTION_ECHO = 1,
    OPTION_SUPPRESS_GO_AHEAD = 3,
    OPTION_STATUS = 5,
    OPTION_TERMINAL_TYPE = 24,
    OPTION_NAWS = 31,  // negotiate about window size
    OPTION_LINEMODE = 34,
    OPTION_AUTHENTICATION = 37,
    OPTION_ENCRYPT = 38,
};

#endif
