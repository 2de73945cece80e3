-- The device inventory of velm-report-receiver in a PostgreSQL database
-- (-D postgresql://...). The receiver creates these tables itself when its
-- role may create in the database's schema; where it may not, run this file
-- once as a role that may (the owner of the schema), then grant the
-- receiver's role its rights (docs/inventory.md shows the lines):
--
--   psql -v ON_ERROR_STOP=1 -d velm -f /usr/share/velm-report-receiver/inventory-postgresql.sql
--
-- Run on a database of an older version, it brings it up to this one.
--
-- The receiver carries a copy of this file and reads the steps out of it:
-- each "-- step N" line starts a step, and "-- end of steps" ends the last.
-- Only what stands between those lines is the receiver's to run; it keeps
-- schema_version itself. Every step can run again on a database that
-- already has it. Text columns sort byte by byte (COLLATE "C"), as SQLite's
-- do, so that the same query gives the same order in either store.

BEGIN;
-- Two receivers (or this file and a receiver) never create at once.
SELECT pg_advisory_xact_lock(hashtext('velm-report-receiver inventory schema'));
-- Nothing is changed in an inventory of a newer version than this file's.
DO $$
DECLARE
  found integer;
BEGIN
  IF to_regclass('schema_version') IS NOT NULL THEN
    EXECUTE 'SELECT max(version) FROM schema_version' INTO found;
    IF found > 3 THEN
      RAISE EXCEPTION 'the inventory is of schema version %, newer than this file''s 3', found;
    END IF;
  END IF;
END
$$;

-- step 1: the tables
CREATE TABLE IF NOT EXISTS schema_version (
  version integer NOT NULL
);
-- Never more than one row.
CREATE UNIQUE INDEX IF NOT EXISTS schema_version_one_row ON schema_version ((true));

CREATE TABLE IF NOT EXISTS devices (
  device text COLLATE "C" PRIMARY KEY,
  address text COLLATE "C",
  duid text COLLATE "C",
  first_seen text COLLATE "C" NOT NULL,
  last_seen text COLLATE "C" NOT NULL,
  reports bigint NOT NULL,
  fingerprint4 text COLLATE "C",
  fingerprint6 text COLLATE "C",
  hostname text COLLATE "C",
  fqdn text COLLATE "C",
  vendor_class text COLLATE "C",
  enterprise bigint,
  client_id text COLLATE "C",
  mac_local boolean NOT NULL DEFAULT false,
  agent text COLLATE "C" NOT NULL,
  vlan text COLLATE "C" NOT NULL,
  relay_address text COLLATE "C",
  -- The latest vendor class of each family (vendor_class: of either).
  vendor_class4 text COLLATE "C",
  vendor_class6 text COLLATE "C"
);

CREATE TABLE IF NOT EXISTS fingerprints (
  device text COLLATE "C" NOT NULL,
  address text COLLATE "C",
  duid text COLLATE "C",
  family integer NOT NULL,
  fingerprint text COLLATE "C" NOT NULL,
  first_seen text COLLATE "C" NOT NULL,
  last_seen text COLLATE "C" NOT NULL,
  reports bigint NOT NULL,
  PRIMARY KEY (device, family, fingerprint)
);

CREATE TABLE IF NOT EXISTS places (
  device text COLLATE "C" NOT NULL,
  address text COLLATE "C",
  duid text COLLATE "C",
  agent text COLLATE "C" NOT NULL,
  vlan text COLLATE "C" NOT NULL,
  relay_address text COLLATE "C",
  first_seen text COLLATE "C" NOT NULL,
  last_seen text COLLATE "C" NOT NULL,
  reports bigint NOT NULL
);
-- Not relayed (null) is one place, as in SQLite.
CREATE UNIQUE INDEX IF NOT EXISTS places_key
  ON places (device, agent, vlan, (coalesce(relay_address, '')));

CREATE TABLE IF NOT EXISTS events (
  id bigserial PRIMARY KEY,
  time text COLLATE "C" NOT NULL,
  kind text COLLATE "C" NOT NULL,
  device text COLLATE "C" NOT NULL,
  address text COLLATE "C",
  duid text COLLATE "C",
  family integer NOT NULL,
  old text COLLATE "C",
  new text COLLATE "C",
  agent text COLLATE "C" NOT NULL
);

-- step 2: the indexes of the queries in docs/inventory.md
CREATE INDEX IF NOT EXISTS events_time ON events (time);
CREATE INDEX IF NOT EXISTS events_device ON events (device);
CREATE INDEX IF NOT EXISTS devices_last_seen ON devices (last_seen);
CREATE INDEX IF NOT EXISTS fingerprints_fingerprint ON fingerprints (fingerprint);
CREATE INDEX IF NOT EXISTS places_agent_vlan ON places (agent, vlan);

-- step 3: what each device is (docs/identification.md): its maker, class, detail and evidence
ALTER TABLE devices ADD COLUMN IF NOT EXISTS maker text COLLATE "C";
ALTER TABLE devices ADD COLUMN IF NOT EXISTS class text COLLATE "C";
ALTER TABLE devices ADD COLUMN IF NOT EXISTS class_detail text COLLATE "C";
ALTER TABLE devices ADD COLUMN IF NOT EXISTS class_evidence text COLLATE "C";
CREATE INDEX IF NOT EXISTS devices_class ON devices (class);

-- end of steps
DELETE FROM schema_version;
INSERT INTO schema_version (version) VALUES (3);
COMMIT;
