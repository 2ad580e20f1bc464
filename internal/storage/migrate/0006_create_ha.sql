-- Replicas of one HA group (HA_GROUP). The leadership itself is a session advisory lock; this row
-- says who took it last and whether it was given up cleanly (holder NULL), so that a successor
-- knows whether it must wait out the old holder's last proof before acting.
CREATE TABLE IF NOT EXISTS ha_leader (
    ha_group   text PRIMARY KEY,
    holder     text,
    term       bigint NOT NULL DEFAULT 1,
    since      timestamptz NOT NULL DEFAULT now(),
    renewed_at timestamptz NOT NULL DEFAULT now()
);

-- Every replica's heartbeat: the active one renews it with its leadership, a standby with each
-- try; a fresh standby row tells a stopping active replica to leave the slash commands in place.
CREATE TABLE IF NOT EXISTS ha_replicas (
    ha_group text NOT NULL,
    replica  text NOT NULL,
    role     text NOT NULL,
    seen_at  timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (ha_group, replica)
);
