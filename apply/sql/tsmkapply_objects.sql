-- The apply engine's objects on the target database, in Oracle's dialect: the progress row, the
-- per-table statistics, the DDL history with its sequence, the apply dictionary's table map and the
-- apply package. Run once in the apply user's schema before the first apply, statement by
-- statement: each SQL statement ends with ";" at the end of a line, the PL/SQL package with a line
-- holding "/" alone. The PostgreSQL test target runs the same text through the OCI stand-in's
-- translator (the package becomes a schema tsmkapply_pkg with one function per variable).
--
-- The package's variables are the apply session's: the source transaction's audit values, SCN,
-- XID, change time and conflict message (set by the engine's package block before its changes),
-- and is_tessmark_session (set when the session logs on): a trigger that must not fire for
-- replicated changes returns early when tsmkapply_pkg.is_tessmark_session is true.

CREATE TABLE TSMKAPPLY (
  QCF_ID             VARCHAR2(128) NOT NULL,
  MINE_PROCESS_NAME  VARCHAR2(128) NOT NULL,
  APPLY_PROCESS_NAME VARCHAR2(128) NOT NULL,
  CURRENT_SCN        NUMBER,
  LAST_XID           VARCHAR2(4000),
  CREATE_DATE        DATE DEFAULT SYSDATE,
  LAST_CHANGE_DATE   DATE,
  CONSTRAINT TSMKAPPLY_PK PRIMARY KEY (QCF_ID, MINE_PROCESS_NAME, APPLY_PROCESS_NAME)
);

CREATE TABLE TSMKAPPLY_STATS (
  QCF_ID             VARCHAR2(128) NOT NULL,
  APPLY_PROCESS_NAME VARCHAR2(128) NOT NULL,
  OBJECT_ID          NUMBER NOT NULL,
  THREADID           NUMBER NOT NULL,
  LCR_COUNT          NUMBER DEFAULT 0 NOT NULL,
  CONFLICT_COUNT     NUMBER DEFAULT 0 NOT NULL,
  CREATE_DATE        DATE,
  LAST_CHANGE_DATE   DATE,
  CURRENT_SCN        NUMBER,
  LAST_XID           VARCHAR2(4000),
  COMMIT_SEQ         NUMBER,
  CONSTRAINT TSMKAPPLY_STATS_PK PRIMARY KEY (QCF_ID, APPLY_PROCESS_NAME, OBJECT_ID, THREADID)
);

CREATE SEQUENCE TSMKSEQ_APPLY_DDL_HISTORY;

CREATE TABLE TSMKAPPLY_DDL_HISTORY (
  QCF_ID             VARCHAR2(128) NOT NULL,
  MINE_PROCESS_NAME  VARCHAR2(128) NOT NULL,
  APPLY_PROCESS_NAME VARCHAR2(128) NOT NULL,
  ID                 NUMBER NOT NULL,
  SCHEMA_NAME        VARCHAR2(128),
  OBJECT_NAME        VARCHAR2(128),
  SQLOP_NUM          NUMBER,
  SQLOP_NAME         VARCHAR2(64),
  XID                VARCHAR2(64),
  CREATE_DATE        DATE,
  LAST_CHANGE_DATE   DATE,
  CONSTRAINT TSMKAPPLY_DDL_HISTORY_PK PRIMARY KEY (ID)
);

CREATE TABLE TSMKAPPLY_DICT_TABLES (
  SOURCE_OBJECT_ID              NUMBER NOT NULL,
  RENAME_SCHEMA_NAME            VARCHAR2(128),
  RENAME_TABLE_NAME             VARCHAR2(128),
  APPLY_FILTER_COND_INSERT      VARCHAR2(4000),
  APPLY_FILTER_COND_UPDATE_PRE  VARCHAR2(4000),
  APPLY_FILTER_COND_UPDATE_POST VARCHAR2(4000),
  APPLY_FILTER_COND_DELETE      VARCHAR2(4000),
  INSTANTIATION_SCN             NUMBER,
  VALID_FROM_SCN                NUMBER NOT NULL,
  VALID_TO_SCN                  NUMBER NOT NULL,
  CDCAUDIT_INSERT               VARCHAR2(1),
  CDCAUDIT_UPDATE               VARCHAR2(1),
  CDCAUDIT_DELETE               VARCHAR2(1),
  CDCAUDIT_OLDCOL_PREFIX        VARCHAR2(30),
  CDCAUDIT_NEWCOL_PREFIX        VARCHAR2(30),
  CDCAUDIT_OPCOL                VARCHAR2(128),
  CDCAUDIT_TIMESTAMP_CHANGE     VARCHAR2(128),
  CDCAUDIT_TIMESTAMP_COMMIT     VARCHAR2(128),
  CDCAUDIT_XIDCOL               VARCHAR2(128),
  CDCAUDIT_SID                  VARCHAR2(128),
  CDCAUDIT_SERIAL               VARCHAR2(128),
  CDCAUDIT_CUSER                VARCHAR2(128),
  CDCAUDIT_LUSER                VARCHAR2(128),
  CDCAUDIT_CLIINFO              VARCHAR2(128),
  CDCAUDIT_OSUSER               VARCHAR2(128),
  CDCAUDIT_MACHINE              VARCHAR2(128),
  CDCAUDIT_OSTERM               VARCHAR2(128),
  CDCAUDIT_OSPROC               VARCHAR2(128),
  CDCAUDIT_OSPROG               VARCHAR2(128),
  CDCAUDIT_SCN                  VARCHAR2(128),
  CONSTRAINT TSMKAPPLY_DICT_TABLES_PK PRIMARY KEY (SOURCE_OBJECT_ID, VALID_FROM_SCN)
);

CREATE OR REPLACE PACKAGE TSMKAPPLY_PKG AS
  sid                 VARCHAR2(128);
  serial              VARCHAR2(128);
  cuser               VARCHAR2(128);
  luser               VARCHAR2(128);
  cliinfo             VARCHAR2(128);
  osuser              VARCHAR2(128);
  machine             VARCHAR2(128);
  osterm              VARCHAR2(128);
  osproc              VARCHAR2(128);
  osprog              VARCHAR2(128);
  SCN                 VARCHAR2(32);
  xid                 VARCHAR2(64);
  datetime            DATE;
  conflict_sqlerrm    VARCHAR2(4000);
  is_tessmark_session BOOLEAN := FALSE;
END TSMKAPPLY_PKG;
/
