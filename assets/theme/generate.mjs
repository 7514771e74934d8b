// Generates assets/theme/scheme.json: the Material 3 colour scheme (tonal spot) of the
// seed colour 0xFF0E7C7B, light and dark. Run once from a folder where
// @material/material-color-utilities@0.3.0 is installed:
//   npm install @material/material-color-utilities@0.3.0
//   node generate.mjs > scheme.json
import { Hct, SchemeTonalSpot, MaterialDynamicColors, hexFromArgb } from
  '@material/material-color-utilities';

const seed = 0xFF0E7C7B;
const roles = [
  'primary', 'onPrimary', 'primaryContainer', 'onPrimaryContainer',
  'secondary', 'onSecondary', 'secondaryContainer', 'onSecondaryContainer',
  'tertiary', 'onTertiary', 'tertiaryContainer', 'onTertiaryContainer',
  'error', 'onError', 'errorContainer', 'onErrorContainer',
  'background', 'onBackground', 'surface', 'onSurface', 'surfaceVariant',
  'onSurfaceVariant', 'surfaceDim', 'surfaceBright', 'surfaceContainerLowest',
  'surfaceContainerLow', 'surfaceContainer', 'surfaceContainerHigh',
  'surfaceContainerHighest', 'outline', 'outlineVariant', 'shadow', 'scrim',
  'inverseSurface', 'inverseOnSurface', 'inversePrimary', 'surfaceTint',
];

function scheme(isDark) {
  const s = new SchemeTonalSpot(Hct.fromInt(seed), isDark, 0.0);
  const out = {};
  for (const role of roles)
    out[role] = hexFromArgb(MaterialDynamicColors[role].getArgb(s));
  return out;
}

process.stdout.write(JSON.stringify({ seed: '#0e7c7b', light: scheme(false), dark: scheme(true) },
                                    null, 2) + '\n');
