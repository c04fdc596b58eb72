'use strict';
// The package root is the native exports object itself.
const path = require('node:path');

module.exports = require(path.join(__dirname, 'build', 'Release', 'bindelta.node'));
