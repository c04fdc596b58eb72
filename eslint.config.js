// The JavaScript lint: ESLint's recommended rules plus the few that catch
// faults it leaves out. The package is CommonJS except for the .mjs files.
const js = require('@eslint/js');
const globals = require('globals');

module.exports = [
  { ignores: ['build*/', 'node_modules/', 'prebuilds/', 'third_party/', '.cache/'] },
  js.configs.recommended,
  {
    files: ['**/*.js'],
    languageOptions: { ecmaVersion: 2022, sourceType: 'commonjs', globals: globals.node },
  },
  {
    files: ['**/*.mjs'],
    languageOptions: { ecmaVersion: 2022, sourceType: 'module', globals: globals.node },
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
