// The Oracle Call Interface as the apply engine uses it, and nothing more: the calls, handle kinds,
// status codes, attribute numbers and external type codes that the session layer, statement
// execution, LOB writing and the commit bookkeeping make use of. The engine calls these exactly as
// it would call the vendor's client, so that building against the real client stays a small step.
//
// The one implementation here runs on PostgreSQL (oci_pg.cpp): the logon's connect string chooses
// the backend ("pg:host=... port=... dbname=..."). What a call cannot do faithfully there is said
// beside it.
//
// Conventions kept from the interface the engine was written for: every call returns a status
// (sword); an error leaves its number and text in the error handle passed to the call, read back
// with OCIErrorGet; handles are opaque and allocated from the environment.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Scalar types of the interface.
using sword = int;
using sb1 = int8_t;
using ub1 = uint8_t;
using sb2 = int16_t;
using ub2 = uint16_t;
using sb4 = int32_t;
using ub4 = uint32_t;
using ub8 = uint64_t;
using text = unsigned char;
using OraText = unsigned char;
using boolean = int;

// Handles and descriptors (opaque).
struct OCIEnv;
struct OCIError;
struct OCISvcCtx;
struct OCISession;
struct OCIServer;
struct OCIStmt;
struct OCIBind;
struct OCIDefine;
struct OCISnapshot;
struct OCILobLocator;
struct OCIThreadMutex;
struct OCIThreadId;
struct OCIThreadHandle;

// Status codes.
inline constexpr sword OCI_SUCCESS = 0;
inline constexpr sword OCI_SUCCESS_WITH_INFO = 1;
inline constexpr sword OCI_NEED_DATA = 99;
inline constexpr sword OCI_NO_DATA = 100;
inline constexpr sword OCI_ERROR = -1;
inline constexpr sword OCI_INVALID_HANDLE = -2;
inline constexpr sword OCI_STILL_EXECUTING = -3123;
inline constexpr sword OCI_CONTINUE = -24200;

// Modes.
inline constexpr ub4 OCI_DEFAULT = 0;
inline constexpr ub4 OCI_THREADED = 1;  // environment mode

// Handle kinds (OCIHandleAlloc, OCIAttrGet/Set, OCIErrorGet) and descriptor kinds.
inline constexpr ub4 OCI_HTYPE_ENV = 1;
inline constexpr ub4 OCI_HTYPE_ERROR = 2;
inline constexpr ub4 OCI_HTYPE_SVCCTX = 3;
inline constexpr ub4 OCI_HTYPE_STMT = 4;
inline constexpr ub4 OCI_HTYPE_BIND = 5;
inline constexpr ub4 OCI_HTYPE_DEFINE = 6;
inline constexpr ub4 OCI_HTYPE_SERVER = 8;
inline constexpr ub4 OCI_HTYPE_SESSION = 9;
inline constexpr ub4 OCI_DTYPE_LOB = 50;

// Attributes.
inline constexpr ub4 OCI_ATTR_SESSION = 7;        // service context -> its session handle
inline constexpr ub4 OCI_ATTR_ROW_COUNT = 9;      // statement: rows processed (ub4)
inline constexpr ub4 OCI_ATTR_CHARSET_ID = 31;    // bind or define: ub2 character set id
inline constexpr ub4 OCI_ATTR_CHARSET_FORM = 32;  // bind or define: ub1 form (1 implicit, 2 national)
inline constexpr ub4 OCI_ATTR_MODULE = 366;       // session: module label (text)
inline constexpr ub4 OCI_ATTR_ACTION = 367;       // session: action label (text)

// Character sets and forms.
inline constexpr ub2 OCI_UTF16ID = 1000;  // AL16UTF16
inline constexpr ub1 SQLCS_IMPLICIT = 1;
inline constexpr ub1 SQLCS_NCHAR = 2;

// External data types of binds and defines.
inline constexpr ub2 SQLT_CHR = 1;    // character, variable length
inline constexpr ub2 SQLT_NUM = 2;    // NUMBER in Oracle's internal bytes (1 to 22)
inline constexpr ub2 SQLT_INT = 3;    // signed integer of the bound length (1, 2, 4, 8 bytes)
inline constexpr ub2 SQLT_FLT = 4;    // binary floating point (4 or 8 bytes)
inline constexpr ub2 SQLT_STR = 5;    // zero-terminated character
inline constexpr ub2 SQLT_LNG = 8;    // LONG: character, up to 2 GiB
inline constexpr ub2 SQLT_DAT = 12;   // DATE in Oracle's internal bytes (7)
inline constexpr ub2 SQLT_BIN = 23;   // RAW
inline constexpr ub2 SQLT_LBI = 24;   // LONG RAW
inline constexpr ub2 SQLT_UIN = 68;   // unsigned integer
inline constexpr ub2 SQLT_AFC = 96;   // fixed (blank-padded) character
inline constexpr ub2 SQLT_CLOB = 112; // character LOB locator
inline constexpr ub2 SQLT_BLOB = 113; // binary LOB locator

// Statement preparation and execution.
inline constexpr ub4 OCI_NTV_SYNTAX = 1;
inline constexpr ub2 OCI_FETCH_NEXT = 2;

// Commit mode flags (OCITransCommit); the engine combines one of WAIT/NOWAIT with one of
// IMMEDIATE/BATCH. NOWAIT commits do not wait for the commit record to be durable.
inline constexpr ub4 OCI_TRANS_WRITEBATCH = 0x1;
inline constexpr ub4 OCI_TRANS_WRITEIMMED = 0x2;
inline constexpr ub4 OCI_TRANS_WRITEWAIT = 0x4;
inline constexpr ub4 OCI_TRANS_WRITENOWAIT = 0x8;

// LOBs.
inline constexpr ub1 OCI_LOB_READONLY = 1;
inline constexpr ub1 OCI_LOB_READWRITE = 2;
inline constexpr ub1 OCI_ONE_PIECE = 0;

// Threads.
inline constexpr ub4 OCI_THREAD_MAXSIZE = 0;

// Environment.
sword OCIEnvNlsCreate(OCIEnv** envhpp, ub4 mode, void* ctxp, void* (*malocfp)(void*, size_t),
                      void* (*ralocfp)(void*, void*, size_t), void (*mfreefp)(void*, void*), size_t xtramemsz,
                      void** usrmempp, ub2 charset, ub2 ncharset);
sword OCIHandleAlloc(const void* parenth, void** hndlpp, ub4 type, size_t xtramem_sz, void** usrmempp);
sword OCIHandleFree(void* hndlp, ub4 type);
sword OCIDescriptorAlloc(const void* parenth, void** descpp, ub4 type, size_t xtramem_sz, void** usrmempp);
sword OCIDescriptorFree(void* descp, ub4 type);

// Errors: record 1 is the only record; errcodep gets the Oracle error number, bufp the text
// "ORA-nnnnn: ..." (cut to bufsiz - 1 bytes, zero-terminated).
sword OCIErrorGet(void* hndlp, ub4 recordno, OraText* sqlstate, sb4* errcodep, OraText* bufp, ub4 bufsiz, ub4 type);

// Attributes: the ones listed above, on the handles the engine uses them with.
sword OCIAttrGet(const void* trgthndlp, ub4 trghndltyp, void* attributep, ub4* sizep, ub4 attrtype, OCIError* errhp);
sword OCIAttrSet(void* trgthndlp, ub4 trghndltyp, void* attributep, ub4 size, ub4 attrtype, OCIError* errhp);

// Threads and mutexes (plain C++ threads and mutexes underneath).
sword OCIThreadInit(void* hndl, OCIError* err);
sword OCIThreadTerm(void* hndl, OCIError* err);
sword OCIThreadMutexInit(void* hndl, OCIError* err, OCIThreadMutex** mutex);
sword OCIThreadMutexDestroy(void* hndl, OCIError* err, OCIThreadMutex** mutex);
sword OCIThreadMutexAcquire(void* hndl, OCIError* err, OCIThreadMutex* mutex);
sword OCIThreadMutexRelease(void* hndl, OCIError* err, OCIThreadMutex* mutex);
sword OCIThreadIdInit(void* hndl, OCIError* err, OCIThreadId** tid);
sword OCIThreadIdDestroy(void* hndl, OCIError* err, OCIThreadId** tid);
sword OCIThreadHndInit(void* hndl, OCIError* err, OCIThreadHandle** thnd);
sword OCIThreadHndDestroy(void* hndl, OCIError* err, OCIThreadHandle** thnd);
sword OCIThreadCreate(void* hndl, OCIError* err, void (*start)(void*), void* arg, OCIThreadId* tid,
                      OCIThreadHandle* tHnd);
sword OCIThreadJoin(void* hndl, OCIError* err, OCIThreadHandle* tHnd);
sword OCIThreadClose(void* hndl, OCIError* err, OCIThreadHandle* tHnd);

// Sessions. The connect string selects the backend; the user name is the login role, whose
// schema is the default for unqualified names.
sword OCILogon(OCIEnv* envhp, OCIError* errhp, OCISvcCtx** svchp, const OraText* username, ub4 uname_len,
               const OraText* password, ub4 passwd_len, const OraText* dbname, ub4 dbname_len);
sword OCILogoff(OCISvcCtx* svchp, OCIError* errhp);
// Interrupts the statement the session runs now, from any thread: it fails with ORA-01013 (the
// transaction stays as it was before the statement). Nothing happens when none runs.
sword OCIBreak(void* hndlp, OCIError* errhp);

// Statements. The text is Oracle's dialect; placeholders are ":name" (":1", ":locator", ...).
sword OCIStmtPrepare(OCIStmt* stmtp, OCIError* errhp, const OraText* stmt, ub4 stmt_len, ub4 language, ub4 mode);
sword OCIBindByName(OCIStmt* stmtp, OCIBind** bindp, OCIError* errhp, const OraText* placeholder, sb4 placeh_len,
                    void* valuep, sb4 value_sz, ub2 dty, void* indp, ub2* alenp, ub2* rcodep, ub4 maxarr_len,
                    ub4* curelep, ub4 mode);
sword OCIDefineByPos(OCIStmt* stmtp, OCIDefine** defnp, OCIError* errhp, ub4 position, void* valuep, sb4 value_sz,
                     ub2 dty, void* indp, ub2* rlenp, ub2* rcodep, ub4 mode);
// One iteration: a row change runs once; a query fetches its first row into the defines and
// returns OCI_NO_DATA when there is none.
sword OCIStmtExecute(OCISvcCtx* svchp, OCIStmt* stmtp, OCIError* errhp, ub4 iters, ub4 rowoff,
                     const OCISnapshot* snap_in, OCISnapshot* snap_out, ub4 mode);
sword OCIStmtFetch2(OCIStmt* stmtp, OCIError* errhp, ub4 nrows, ub2 orientation, sb4 fetchOffset, ub4 mode);

// Transactions.
sword OCITransCommit(OCISvcCtx* svchp, OCIError* errhp, ub4 flags);
sword OCITransRollback(OCISvcCtx* svchp, OCIError* errhp, ub4 flags);

// LOBs through locators. Offsets and amounts count bytes for BLOBs and characters for CLOBs and
// NCLOBs, from 1.
sword OCILobOpen(OCISvcCtx* svchp, OCIError* errhp, OCILobLocator* locp, ub1 mode);
sword OCILobClose(OCISvcCtx* svchp, OCIError* errhp, OCILobLocator* locp);
sword OCILobWrite2(OCISvcCtx* svchp, OCIError* errhp, OCILobLocator* locp, ub8* byte_amtp, ub8* char_amtp,
                   ub8 offset, void* bufp, ub8 buflen, ub1 piece, void* ctxp, void* cbfp, ub2 csid, ub1 csfrm);
sword OCILobTrim2(OCISvcCtx* svchp, OCIError* errhp, OCILobLocator* locp, ub8 newlen);
sword OCILobErase2(OCISvcCtx* svchp, OCIError* errhp, OCILobLocator* locp, ub8* amount, ub8 offset);
sword OCILobCharSetForm(OCIEnv* envhp, OCIError* errhp, const OCILobLocator* locp, ub1* csfrm);

// Character sets: "UTF8" and "AL32UTF8" (UTF-8) and "AL16UTF16" (1000). UTF-16 data in binds,
// defines, LOB writes and conversions is in the machine's byte order.
ub2 OCINlsCharSetNameToId(void* envhp, const OraText* name);
sword OCINlsCharSetConvert(void* envhp, OCIError* errhp, ub2 dstid, void* dstp, size_t dstlen, ub2 srcid,
                           const void* srcp, size_t srclen, size_t* rsize);

}  // extern "C"
