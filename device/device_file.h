#ifndef QUILDER_DEVICE_DEVICE_FILE_H
#define QUILDER_DEVICE_DEVICE_FILE_H

#include <string>
#include <vector>

#include "device/description.h"

// A device file: a text that describes a DeviceDescription, a line at a time. Blank lines and
// lines that begin with "#" (after blanks) are passed over. Every other line is a word and its
// value, or a text line:
//
//   offer VERB OPTION        a telnet offer (VERB do, dont, will or wont; OPTION 0..255 or a
//                            name: echo, suppress-go-ahead, status, terminal-type, naws,
//                            linemode), repeatable, sent in the order given
//   banner TEXT              after the offers
//   user NAME PASSWORD       a login taken (repeatable); without any, no login
//   password PASSWORD        a password taken with no user name asked (repeatable; not with user)
//   login-prompt TEXT        "Username: " unless given
//   password-prompt TEXT     "Password: " unless given
//   login-failed TEXT        after a wrong login: "% Login invalid" and CR LF unless given
//   login-tries N            wrong logins before the device closes, 1..100; 3 unless given
//   welcome TEXT             after a login that succeeded
//   prompt TEXT              the prompt (this line must be there)
//   enable WORDS             the command that leads to the second prompt
//   enable-password PASSWORD asked for with the password prompt; none unless given
//   enable-prompt TEXT       the second prompt (must be there with enable)
//   enable-failed TEXT       after a wrong enable password
//   command WORDS            a command; its output follows as text lines, or from output-file
//   alias WORDS              another name of the command before
//   privileged               the command before answers only after enable (before, as unknown)
//   output-file PATH         the command's output: the lines of PATH (relative to the device
//                            file's folder), each ended by CR LF
//   exit-command WORDS       a command that ends the session (repeatable)
//   unknown TEXT             the answer to any other line: "% Unknown command" unless given
//   pager-prompt TEXT        " --More-- " unless given
//   page-lines N             lines of a page, 0..512; 0 (no pager) unless given
//   pager-erase WAY          backspaces, carriage-return, erase-line, cursor-left or none
//   length-command WORDS     these words and a number 0..512 set the page length
//   prompt-delay SECONDS     a wait before each prompt after the login
//   never-prompt             no prompt after the login
//   close-after-password     the connection closes once a password has come
//   idle-timeout SECONDS     no input for so long ends the session; 60 unless given
//   idle-message TEXT        what the device says then
//
// TEXT is a quoted text ("demo-router# ", with the escapes \\ \" \r \n \t \e and \xHH), the rest
// of the line as it is (blanks around it dropped), or nothing: then the text lines that follow,
// each "|" and its text (one blank after the "|" dropped), make it, each line ended by CR LF.
// A command's output may hold $(uptime) and $(clock) (device/description.h). SECONDS is
// DIGITS[.DIGITS]. Each word but offer, user, password, command, alias, privileged, output-file
// and exit-command is given at most once; privileged and output-file once for each command.
// What each word does for users is the DEVICE FILE section of man/quilder-device.1.

// The words a device file knows, in the order above.
std::vector<std::string> device_file_words();

// Reads the device file at path into *device, over what it holds (the callers give it a
// DeviceDescription's defaults; a word not given leaves its field as it was): "" when it is one,
// else the message "PATH:LINE: what is wrong" (LINE the line of the fault; for a line that is
// missing, the line of the word that needs it, or the last line), or "PATH: why" when the file
// cannot be read. *device may be partly filled after a fault.
std::string read_device_file(const std::string& path, DeviceDescription* device);

// As read_device_file, for text that was read from path (whose folder output-file is relative
// to).
std::string parse_device_file(const std::string& text, const std::string& path,
                              DeviceDescription* device);

#endif
