-- The device inventory of velm-report-receiver in an SQLite file (-D FILE).
-- The receiver carries this file, read into its build, and runs its steps
-- itself: each "-- step N" line starts a step, which brings a file from
-- version N - 1 to N in one transaction (PRAGMA user_version holds the
-- version), and "-- end of steps" ends the last. A step is never changed
-- once released; a new version is a new step at the end. The tables and
-- columns are those of src/inventory/inventory-columns.h and
-- docs/inventory.md, as in dist/inventory-postgresql.sql.

-- step 1: the tables
CREATE TABLE devices (
  device TEXT PRIMARY KEY,
  address TEXT,
  duid TEXT,
  first_seen TEXT NOT NULL,
  last_seen TEXT NOT NULL,
  reports INTEGER NOT NULL,
  fingerprint4 TEXT,
  fingerprint6 TEXT,
  hostname TEXT,
  fqdn TEXT,
  vendor_class TEXT,
  enterprise INTEGER,
  client_id TEXT,
  mac_local INTEGER NOT NULL,
  agent TEXT NOT NULL,
  vlan TEXT NOT NULL,
  relay_address TEXT,
  vendor_class4 TEXT,
  vendor_class6 TEXT
);
CREATE TABLE fingerprints (
  device TEXT NOT NULL,
  address TEXT,
  duid TEXT,
  family INTEGER NOT NULL,
  fingerprint TEXT NOT NULL,
  first_seen TEXT NOT NULL,
  last_seen TEXT NOT NULL,
  reports INTEGER NOT NULL,
  PRIMARY KEY (device, family, fingerprint)
);
CREATE TABLE places (
  device TEXT NOT NULL,
  address TEXT,
  duid TEXT,
  agent TEXT NOT NULL,
  vlan TEXT NOT NULL,
  relay_address TEXT,
  first_seen TEXT NOT NULL,
  last_seen TEXT NOT NULL,
  reports INTEGER NOT NULL
);
CREATE UNIQUE INDEX places_key ON places (device, agent, vlan, coalesce(relay_address, ''));
CREATE TABLE events (
  id INTEGER PRIMARY KEY,
  time TEXT NOT NULL,
  kind TEXT NOT NULL,
  device TEXT NOT NULL,
  address TEXT,
  duid TEXT,
  family INTEGER NOT NULL,
  old TEXT,
  new TEXT,
  agent TEXT NOT NULL
);

-- step 2: the indexes of the queries in docs/inventory.md
CREATE INDEX IF NOT EXISTS events_time ON events (time);
CREATE INDEX IF NOT EXISTS events_device ON events (device);
CREATE INDEX IF NOT EXISTS devices_last_seen ON devices (last_seen);
CREATE INDEX IF NOT EXISTS fingerprints_fingerprint ON fingerprints (fingerprint);
CREATE INDEX IF NOT EXISTS places_agent_vlan ON places (agent, vlan);

-- step 3: what each device is (docs/identification.md): its maker, class, detail and evidence
ALTER TABLE devices ADD COLUMN maker TEXT;
ALTER TABLE devices ADD COLUMN class TEXT;
ALTER TABLE devices ADD COLUMN class_detail TEXT;
ALTER TABLE devices ADD COLUMN class_evidence TEXT;
CREATE INDEX IF NOT EXISTS devices_class ON devices (class);

-- end of steps
