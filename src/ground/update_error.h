// One failure inside the tool, as it rises from the step that failed to the layer that handles
// it: its class (the one enumeration of failure classes), the code the step returns at its
// module boundary, and a context text that each layer on the way may add to. The layer that
// handles it logs the context once; the layers in between add to it and pass it on.
//
// Fixed capacity, no allocation, no exceptions: it is a plain value that can be returned,
// copied into the shared status and posted from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "update_result.h"

struct UPDATE_ERROR_S {
    /// Room for the context text, its end included; longer texts are cut at the end.
    static constexpr size_t CONTEXT_SIZE = 240;

    UPDATE_RESULT_E eClass = UPDATE_RESULT_E::Ok;
    int32_t iCode = 0;       // the code at the module boundary (0 for none)
    int32_t iProgram = -1;   // exit status of the program a step ran, -1 when none is known
    bool bLogged = false;    // the context was logged where the failure was handled
    uint16_t usLen = 0;
    char szContext[CONTEXT_SIZE] = {};

    /// A failure of class eFail with the code iFailCode at the module boundary. The class
    /// decides the exit status; the code is what the boundary gives (0 and Ok give no failure).
    static UPDATE_ERROR_S Of(UPDATE_RESULT_E eFail, int iFailCode);

    /// The failure behind a code a step returned at a module boundary that carries only a code:
    /// the class the step noted (UPDATE_ResultNote), else the code's own (UPDATE_ResultClassify).
    /// 0 is no failure.
    static UPDATE_ERROR_S FromCode(int iFailCode);

    /// A program the step ran ended with iStatus (its exit code; -1 when it could not be
    /// started or a signal ended it). The failure is of the step's class eStep: the status
    /// stays the code and is kept in iProgram, but it is never read as a class of this tool.
    static UPDATE_ERROR_S FromProgram(UPDATE_RESULT_E eStep, int iStatus);

    /// The next stage of this run (the package's tool, a build of this tool) ended with
    /// iStatus: its exit status is read back through this tool's table of statuses.
    static UPDATE_ERROR_S FromStage(int iStatus);

    bool Failed() const { return eClass != UPDATE_RESULT_E::Ok; }
    explicit operator bool() const { return Failed(); }

    /// Exit status of the failure's class (0 when none).
    int Status() const { return UPDATE_ResultStatus(eClass); }
    /// Stable name of the class ("checksum", "write-failed", ...).
    const char* Name() const { return UPDATE_ResultName(eClass); }
    const char* Context() const { return szContext; }

    /// Adds a layer's text in front of the context: "text: inner text", or just "text" while
    /// the context is empty. Returns *this so that a layer can add and return in one step.
    /// The context is logged as one string argument, whose control characters the log writes
    /// as escapes: formats given here carry none (values may, as with any log entry).
    UPDATE_ERROR_S& Add(const char* pszFmt, ...) __attribute__((format(printf, 2, 3)));

    /// Logs the context where the failure is handled (module "update", log and console), once:
    /// a second call, or one without a context, writes nothing. Returns *this.
    UPDATE_ERROR_S& Log(int iLine);
    /// The same, as a record (log only).
    UPDATE_ERROR_S& Record(int iLine);
};

/// A failure of class e with code c, its context formatted from the rest.
#define UPDATE_ERROR(e, c, ...) (UPDATE_ERROR_S::Of((e), (c)).Add(__VA_ARGS__))
/// Logs a failure's context once, where the failure is handled.
#define UPDATE_LOG_ERROR(err) ((err).Log(__LINE__))
#define UPDATE_RECORD_ERROR(err) ((err).Record(__LINE__))
