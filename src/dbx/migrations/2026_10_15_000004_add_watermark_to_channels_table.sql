ALTER TABLE channels ADD COLUMN watermark_enabled {{BOOL}} NOT NULL DEFAULT {{FALSE}};

ALTER TABLE channels ADD COLUMN watermark_path VARCHAR(255) NULL;

ALTER TABLE channels ADD COLUMN watermark_position {{TINYINT}} NOT NULL DEFAULT 2;

ALTER TABLE channels ADD COLUMN watermark_margin {{SMALLINT}} NOT NULL DEFAULT 24;

ALTER TABLE channels ADD COLUMN watermark_width_percent {{TINYINT}} NOT NULL DEFAULT 15;

ALTER TABLE channels ADD COLUMN watermark_opacity {{TINYINT}} NOT NULL DEFAULT 100
