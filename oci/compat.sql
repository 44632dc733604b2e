-- What the apply engine's statements need on the PostgreSQL target beyond the orafce extension.
-- Run once per database after "create extension orafce" (tools/pg_cluster.sh does both). Every
-- object lives in schema tsm, which the search path puts before orafce's schema oracle and before
-- pg_catalog, so that Oracle's meaning of a name wins (orafce's to_date keeps the time; ours of
-- to_timestamp keeps the fraction).

create schema if not exists tsm;

do $$ begin
  execute format('alter database %I set search_path = "$user", public, tsm, oracle, pg_catalog', current_database());
  -- DATE and TIMESTAMP values carry no zone: one fixed zone keeps their text stable.
  execute format('alter database %I set timezone = %L', current_database(), 'UTC');
  execute format('alter database %I set datestyle = %L', current_database(), 'ISO, YMD');
  execute format('alter database %I set intervalstyle = %L', current_database(), 'sql_standard');
end $$;

-- Column types by their Oracle names (forms with precision or length are rewritten to
-- PostgreSQL's types by the statement translator; these serve the bare names).
create domain tsm.number as numeric;
create domain tsm.raw as bytea;
create domain tsm.long as text;
create domain tsm.clob as text;
create domain tsm.nclob as text;
create domain tsm.blob as bytea;
create domain tsm.binary_float as real;
create domain tsm.binary_double as double precision;

-- Oracle's fractional-second elements: PostgreSQL has no bare FF, and FF7 to FF9 do not exist;
-- it keeps microseconds only.
create function tsm.ora_format(f text) returns text language sql immutable strict as $$
  select regexp_replace(regexp_replace(f, 'ff[1-9]?', 'US', 'gi'), 'tzr', 'TZH:TZM', 'gi')
$$;

create function tsm.to_timestamp(t text, f text) returns timestamp language sql stable strict as $$
  select pg_catalog.to_timestamp(t, tsm.ora_format(f))::timestamp
$$;

create function tsm.to_timestamp_tz(t text, f text) returns timestamptz language sql stable strict as $$
  select pg_catalog.to_timestamp(t, tsm.ora_format(f))
$$;

-- '+DD HH:MI:SS.FF' and '+YY-MM': one leading sign for all fields.
create function tsm.to_dsinterval(t text) returns interval language sql immutable strict as $$
  select case when left(btrim(t), 1) = '-' then -(substr(btrim(t), 2)::interval)
              else ltrim(btrim(t), '+')::interval end
$$;

create function tsm.to_yminterval(t text) returns interval language sql immutable strict as $$
  select case when left(btrim(t), 1) = '-' then -(substr(btrim(t), 2)::interval year to month)
              else ltrim(btrim(t), '+')::interval year to month end
$$;

create function tsm.hextoraw(t text) returns bytea language sql immutable strict as $$
  select decode(t, 'hex')
$$;

create function tsm.rawtohex(b bytea) returns text language sql immutable strict as $$
  select upper(encode(b, 'hex'))
$$;

create function tsm.empty_clob() returns text language sql immutable as $$ select ''::text $$;
create function tsm.empty_blob() returns bytea language sql immutable as $$ select ''::bytea $$;

-- The session's id as the engine reads it after logon ("select sid from v$mystat where rownum =
-- 1"): the backend's process id; rownum is a column so that the engine's filter reads as written.
create view tsm."v$mystat" as select pg_backend_pid() as sid, 0 as "statistic#", 0::numeric as value, 1 as rownum;
-- Sessions and who blocks them ("select sid, blocking_session from v$session where
-- blocking_session is not null"): a session waiting for a lock names the first session it waits
-- for.
create view tsm."v$session" as
  select pid as sid, (pg_blocking_pids(pid))[1] as blocking_session, usename as username, state as status
  from pg_stat_activity where backend_type = 'client backend';
grant usage on schema tsm to public;
grant select on tsm."v$mystat" to public;
grant select on tsm."v$session" to public;

-- LOB writes through locators (the OCI stand-in's OCILobWrite2, OCILobTrim2, OCILobErase2). The
-- offset counts from 1, in bytes for BLOBs and characters for CLOBs; a write past the end pads the
-- gap with zero bytes or spaces, as Oracle does; an erase writes zero bytes or spaces in place.
create function tsm.lob_write(l bytea, d bytea, o bigint) returns bytea language sql immutable as $$
  select case when coalesce(length(l), 0) < o - 1
              then coalesce(l, ''::bytea) || decode(repeat('00', (o - 1 - coalesce(length(l), 0))::int), 'hex') || d
              else overlay(coalesce(l, ''::bytea) placing d from o::int) end
$$;
create function tsm.lob_write(l text, d text, o bigint) returns text language sql immutable as $$
  select case when coalesce(length(l), 0) < o - 1
              then coalesce(l, '') || repeat(' ', (o - 1 - coalesce(length(l), 0))::int) || d
              else overlay(coalesce(l, '') placing d from o::int) end
$$;
create function tsm.lob_trim(l bytea, n bigint) returns bytea language sql immutable as $$
  select substring(coalesce(l, ''::bytea) from 1 for n::int)
$$;
create function tsm.lob_trim(l text, n bigint) returns text language sql immutable as $$
  select substr(coalesce(l, ''), 1, n::int)
$$;
create function tsm.lob_erase(l bytea, a bigint, o bigint) returns bytea language sql immutable as $$
  select case when o > length(l) or a <= 0 then l
              else overlay(l placing decode(repeat('00', least(a, length(l) - o + 1)::int), 'hex') from o::int) end
$$;
create function tsm.lob_erase(l text, a bigint, o bigint) returns text language sql immutable as $$
  select case when o > length(l) or a <= 0 then l
              else overlay(l placing repeat(' ', least(a, length(l) - o + 1)::int) from o::int) end
$$;

-- What SELECT ... INTO does in the engine's PL/SQL blocks, for the statements they are mapped to:
-- exactly one row, else NO_DATA_FOUND (ORA-01403) or TOO_MANY_ROWS (ORA-01422).
create function tsm.one_row(n bigint) returns int language plpgsql as $$
begin
  if n = 0 then
    raise exception using errcode = 'P0002', message = 'no data found';
  elsif n > 1 then
    raise exception using errcode = 'P0003', message = 'exact fetch returns more than requested number of rows';
  end if;
  return 1;
end
$$;

-- Trigger fire-once: the engine's sessions set tsm.fire_once (and the apply package's
-- is_tessmark_session); a trigger that must not fire for replicated changes returns early when
-- tsm.fire_once() is true.
create function tsm.fire_once() returns boolean language sql stable as $$
  select coalesce(nullif(current_setting('tsm.fire_once', true), ''), 'false')::boolean
$$;
