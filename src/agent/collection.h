// Telemetry collection: the spool folder and the telemetry document.
//
// Producers drop JSON files into the spool folder; Handler::GetTelemetryHandler
// lists it, wraps every file that passes the TelemetryInfoFormat test into one
// document with the server GUID and a time stamp, and deletes the listed
// files once the reply carrying them has been written in full. Collections
// are serialised: one holds the spool from its listing until its reply's
// fate is known.
//
// The document, laid out with four blanks per level and no final newline:
//   {
//       "ServerGUID": "<guid>",
//       "Timestamp": "2024-03-05 14:07:09.5 +0100 CET m=+3605.000123456",
//       "Telemetry": [
//           {
//               "ServiceTelemetryInfo": <a file's value, re-laid at this depth>
//           }
//       ]
//   }
// with "Telemetry": null when no file was accepted.
//
// Which listed files are deleted: every accepted file; every rejected one
// but a regular file modified less than 2 seconds ago (most likely still
// being written; the next collection looks at it again). Entries are opened
// without following symbolic links, so a link is rejected and the link
// itself deleted; anything but a regular file reads as empty.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/error.h"

namespace agent {

// The document under assembly, built in place in `json` so the accepted
// files are copied exactly once.
struct TelemetryData {
  std::string GUID;
  std::string Timestamp;
  std::string json;
  size_t accepted = 0;
};

// Appends the path (spoolDir followed by the name) of every entry of the
// spool folder that is not a folder, in listing order. Fails only when the
// folder cannot be opened, after logging
// "failed opening directory: <dir>, err: <err>".
platform::Status readDir(const std::string& spoolDir, std::vector<std::string>& paths);

// Writes the document's opening (ServerGUID, Timestamp, the "Telemetry"
// key) and reserves room for about `sizeHint` bytes of file content.
void BeginTelemetryDocument(TelemetryData& data, size_t sizeHint);

// Tests each file, logs "Json file <path>" and, for a rejected one, its
// reason; appends each accepted file to the document. Returns the paths to
// delete once the document has been delivered.
std::vector<std::string> consolidateJson(TelemetryData& data, const std::vector<std::string>& paths);

// Closes the "Telemetry" list (or writes null) and the document.
void FinishTelemetryDocument(TelemetryData& data);

// Deletes each path; a failure is logged and the rest go on.
void removeJson(const std::vector<std::string>& paths);

// Sum of the sizes of the listed files (links and vanished entries count 0).
size_t SpoolSizeHint(const std::vector<std::string>& paths);

// The local time `now` as "2024-03-05 14:07:09.5 +0100 CET m=+3605.000123456":
// the fraction without trailing zeros (no point when zero), the UTC offset,
// the zone's abbreviation, and `sinceStart` in seconds with nine decimals.
std::string FormatTimestamp(std::chrono::system_clock::time_point now,
                            std::chrono::steady_clock::duration sinceStart);

}  // namespace agent
