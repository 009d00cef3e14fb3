-- last_activity holds Unix seconds, which pass 2^31 on 2038-01-19.
-- PostgreSQL's INTEGER is 32 bits wide, SQLite's already holds 64.
{{PGSQL}} ALTER TABLE sessions ALTER COLUMN last_activity TYPE BIGINT
