// The JavaScript lint: ESLint's recommended rules plus the few that catch
// faults it leaves out. The package is CommonJS except for the .mjs files.
const js = require('@eslint/js');
const globals = require('globals');

// Syntax up to ES2023, what the oldest Node.js in "engines" (18) parses.
const language = { ecmaVersion: 2023, globals: globals.node };

module.exports = [
  { ignores: ['**/build*/', '**/node_modules/', 'prebuilds/', 'third_party/', '**/.cache/'] },
  js.configs.recommended,
  {
    files: ['**/*.js', '**/*.cjs'],
    languageOptions: { ...language, sourceType: 'commonjs' },
  },
  {
    files: ['**/*.mjs'],
    languageOptions: { ...language, sourceType: 'module' },
  },
  {
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    rules: {
      // A name left over from an edit is often a half-finished change; `_` marks one kept on purpose.
      'no-unused-vars': ['error', { args: 'after-used', argsIgnorePattern: '^_', caughtErrors: 'none' }],
      // Only what would throw: a name read in its own scope before its declaration runs.
      'no-use-before-define': ['error', { functions: false, classes: false, variables: false }],
      'no-self-compare': 'error',
      'no-unmodified-loop-condition': 'error',
      'no-promise-executor-return': 'error',
      'prefer-const': 'error',
      'no-var': 'error',
      eqeqeq: ['error', 'always', { null: 'ignore' }],
    },
  },
];
